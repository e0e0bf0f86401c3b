// The export commands: every item outside the trash, decrypted, written to a file the
// user chose, as plain CSV or as the password-protected encrypted export file. The whole
// file is built in memory and goes through the private file writer, so the destination
// holds the complete file (owner-only) or what it held before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// Counted in Unicode scalar values, not bytes.
inline constexpr std::size_t kMinExportPasswordChars = 12;

// The answer of both export commands.
struct ExportFileResultDto {
    std::string path;  // as the interface sent it
    std::uint64_t bytes_written = 0;
    std::uint64_t item_count = 0;

    bool operator==(const ExportFileResultDto&) const = default;
};

// The blocking work of each command, from reading the items to the written file.
AppResult<ExportFileResultDto> write_csv_export(core::session::SessionHandle& session,
                                                std::string_view path);
// The file is read back with the same password before anything is written.
AppResult<ExportFileResultDto> write_encrypted_export(core::session::SessionHandle& session,
                                                      std::string_view path,
                                                      std::string_view password);

boost::asio::awaitable<AppResult<ExportFileResultDto>> export_csv_file(AppState& state,
                                                                       std::string path);
// The password's length is checked before any blocking work.
boost::asio::awaitable<AppResult<ExportFileResultDto>> export_encrypted_file(
    AppState& state, std::string path, common::SecretString export_password);

// This family's rows of the command table.
std::span<const CommandRow> export_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::ExportFileResultDto);
