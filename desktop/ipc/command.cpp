/*
 * Holds the parts of the command framework that don't depend on a handler's type, so the templates
 * can share them: turning parameter names into the interface's spelling, logging failed commands,
 * and wording the complaints about bad arguments. The log functions escape the text they are
 * given, while the argument messages insert theirs unchanged.
 */
#include "desktop/ipc/command.hpp"

#include <boost/asio/any_io_executor.hpp>

#include "common/log.hpp"

namespace corvane::desktop {

CommandExecutor::CommandExecutor(boost::asio::any_io_executor executor)
    : executor_(std::make_shared<const boost::asio::any_io_executor>(std::move(executor))) {}

// Underscores are dropped and a lowercase letter after one is raised: "folder_id" gives
// "folderId". A digit uses up the underscore without raising the next letter, so "item_2fa" gives
// "item2fa".
std::string camel_case_key(std::string_view snake_name) {
    std::string key;
    key.reserve(snake_name.size());
    bool upper_next = false;
    for (const char c : snake_name) {
        if (c == '_') {
            // While the key is still empty nothing is raised, so "_id" gives "id" and not "Id".
            upper_next = !key.empty();
            continue;
        }
        key.push_back(upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper_next = false;
    }
    return key;
}

namespace detail {

namespace {

// A failure the user's own input explains (a wrong password, a locked vault) is routine;
// the others mean something went wrong that a bug report would need.
bool routine(AppErrorCode code) {
    switch (code) {
        case AppErrorCode::WrongPassword:
        case AppErrorCode::SessionLocked:
        case AppErrorCode::RateLimited:
        case AppErrorCode::AuthExpired:
        case AppErrorCode::TwoFactorRequired:
        case AppErrorCode::AuthRequest:
        case AppErrorCode::ReauthRequired:
        case AppErrorCode::SyncConflict:
        case AppErrorCode::InvalidInput:
        case AppErrorCode::SecretKeyNotFound:
        case AppErrorCode::NotFound:
        case AppErrorCode::Cancelled:
            return true;
        // Leaves database, network, restart, key material and internal errors. A code added later
        // is logged as a warning until it is listed above.
        default:
            return false;
    }
}

}  // namespace

// The code's name is logged for every error, so a line without its message still shows what kind
// of failure it was.
void log_command_failure(std::string_view command, const AppError& error) {
    std::string line = "Command ";
    line += common::log_escape(command);
    line += " failed: ";
    line += error.code_name();
    // An invalid-input message may quote what the user typed, which is theirs, not the log's.
    if (error.code() != AppErrorCode::InvalidInput) {
        line += ": ";
        line += common::log_escape(error.display());
    }
    common::log(routine(error.code()) ? common::LogLevel::Info : common::LogLevel::Warn, line);
}

// For failures that come as bare text: with no code to sort by, they are logged as warnings.
void log_command_failure(std::string_view command, std::string_view text) {
    std::string line = "Command ";
    line += common::log_escape(command);
    line += " failed: ";
    line += common::log_escape(text);
    common::log_warn(line);
}

void describe_simple(common::json::Writer& w, std::string_view type) {
    w.begin_object();
    w.key("type");
    w.string(type);
    w.end_object();
}

// For key "id" and command "get_item" the text starts "invalid args `id` for command `get_item`: "
// and ends with the reason.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " missing required key ";
    text += key;
    return text;
}

// For a call whose payload is raw bytes, where there are no named values to look the key up in.
std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " expected a value for key ";
    text += key;
    text += " but the IPC call used a bytes payload";
    return text;
}

}  // namespace detail

}  // namespace corvane::desktop
