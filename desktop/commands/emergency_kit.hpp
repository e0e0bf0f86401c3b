// The emergency kit's export command: it writes the account's kit (core builds the
// document) where the user chose and tells the cloud service.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

struct EmergencyKitExportResult {
    std::string path;  // the argument unchanged
    std::uint64_t bytes_written = 0;
    bool server_notified = false;  // the service answered the notice with a 2xx status
};

// Writes the kit of the signed-in account (e-mail and key-derivation settings of
// "account.json", the Secret Key of the keychain, else the one held for the unlocked
// session) to `path`, replacing a file there in one
// step, owner-only: a kill never leaves half a kit, and the path is never logged. Then, when
// a cloud account is signed in, tells the service; that notice never fails the command.
boost::asio::awaitable<AppResult<EmergencyKitExportResult>> export_emergency_kit_pdf(
    AppState& state, std::string path);

// This family's rows of the command table.
std::span<const CommandRow> emergency_kit_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::EmergencyKitExportResult);
