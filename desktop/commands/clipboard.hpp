// The clipboard commands (copy with a clearing delay, clear at once) and the vault
// database's integrity check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// The clearing delay when the interface asks for none.
inline constexpr std::uint64_t kDefaultClipboardClearMs = 30'000;

// Seconds to milliseconds, saturating instead of overflowing; none gives the default.
std::uint64_t clipboard_delay_ms(std::optional<std::uint64_t> clear_after_secs);

AppResult<void> clipboard_copy(AppState& state, common::SecretString text,
                               std::optional<std::uint64_t> clear_after_secs);
// Empties the clipboard whatever it holds.
void clipboard_clear(AppState& state);
// For the sign-in's "Paste Emergency Kit": ClipboardService::read_restore_link.
std::optional<common::SecretString> clipboard_read_restore_link(AppState& state);
// true when the database passed the engine's integrity check.
boost::asio::awaitable<AppResult<bool>> check_integrity(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> clipboard_command_rows();

}  // namespace corvane::desktop::commands
