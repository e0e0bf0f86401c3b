/*
 * Exports the account's kit in two trips to the blocking pool: one builds and writes the PDF, the
 * other sends the notice. The notice goes out only once the file is written, so a failed export
 * sends none, while a failed notice changes nothing but a flag in the answer. The command row and
 * the JSON record at the end tie the coroutine and its result to the interface.
 */
#include "desktop/commands/emergency_kit.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <string>

#include "common/log.hpp"
#include "core/account/emergency_kit.hpp"
#include "core/rest/account.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/commands/data.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {
namespace {

// Builds the kit and writes it: blocking work (the keychain, the account file, the file
// the user chose).
AppResult<std::uint64_t> write_kit(AppState& state, std::string_view path) {
    // The document is complete in memory before the writer is called, so an error from core leaves
    // the destination untouched.
    auto pdf = from_core(core::account::account_emergency_kit_pdf(state.account()));
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    auto written = write_private_file(path, pdf->span());
    if (!written)
        return std::unexpected(
            AppError::internal("Write PDF failed: " + written.error().message()));
    return *written;
}

}  // namespace

boost::asio::awaitable<AppResult<EmergencyKitExportResult>> export_emergency_kit_pdf(
    AppState& state, std::string path) {
    // The lock is tested once, before any blocking work; this function does not look at it again
    // after a suspension.
    if (!state.session()->is_unlocked())
        co_return std::unexpected(AppError::session_locked("vault is locked"));
    // Capturing by reference works because `path` lives in the coroutine's frame, which stays put
    // while the pool runs the lambda.
    auto written = co_await on_blocking_pool([&] { return write_kit(state, path); });
    if (!written) co_return std::unexpected(std::move(written.error()));

    // A copy taken now: a sign-out meanwhile only decides whether the notice goes out.
    bool notified = false;
    // Without a configuration there is no server to tell, and the answer keeps `server_notified`
    // false.
    if (auto config = state.sync_manager()->get_config()) {
        const core::rest::SharedTransport client = state.http_client();
        auto sent = co_await on_blocking_pool([&]() -> AppResult<bool> {
            return core::rest::notify_emergency_kit_downloaded(*client, config->server_url,
                                                               config->access_token.view());
        });
        // An error and an answer of false both end as false; the command succeeds either way.
        notified = sent && *sent;
    }
    // Without the path: it names where the Secret Key now lies.
    common::log_info("Emergency Kit exported (" + std::to_string(*written) +
                     " bytes, server_notified=" + (notified ? "true" : "false") + ")");
    co_return EmergencyKitExportResult{
        .path = std::move(path), .bytes_written = *written, .server_notified = notified};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> emergency_kit_command_rows() {
    using enum CommandKind;
    // Static storage, because the returned span points into this array.
    static constexpr CommandRow kRows[] = {
        {"export_emergency_kit_pdf", Async, true,
         async_command<&export_emergency_kit_pdf, Inject<AppState>, Arg<"path", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<EmergencyKitExportResult>) {
    namespace j = common::json;
    // These strings are the keys the interface reads: renaming a member leaves them alone,
    // changing a string changes the answer's shape.
    return j::record<EmergencyKitExportResult>(
        "EmergencyKitExportResult", j::required("path", &EmergencyKitExportResult::path),
        j::required("bytes_written", &EmergencyKitExportResult::bytes_written),
        j::required("server_notified", &EmergencyKitExportResult::server_notified));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::EmergencyKitExportResult);
