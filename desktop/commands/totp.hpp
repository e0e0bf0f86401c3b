// The one-time-code commands: the current code of an otpauth URI and the seconds it stays
// valid. Neither reads the vault, so both work while it is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

inline constexpr std::uint64_t kDefaultTotpPeriod = 30;

// Both by the program's clock. An empty text when the URI parses but its parameters
// make no code.
AppResult<common::SecretString> generate_totp(AppState& state, common::SecretString secret_uri);
// 1 to `period` (30 when absent); 0 for a period of 0.
std::uint64_t get_totp_remaining(AppState& state, std::optional<std::uint64_t> period);

// This family's rows of the command table.
std::span<const CommandRow> totp_command_rows();

}  // namespace corvane::desktop::commands
