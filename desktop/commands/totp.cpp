/*
 * Both commands are thin calls into the one-time-code functions of core/password, adding the
 * state's clock, a default period and the interface's error; the row table offers them as
 * synchronous commands.
 */
#include "desktop/commands/totp.hpp"

#include "desktop/ipc/command.hpp"

#include "common/time.hpp"
#include "core/password/one_time_code.hpp"

namespace corvane::desktop::commands {

AppResult<common::SecretString> generate_totp(AppState& state, common::SecretString secret_uri) {
    auto code = core::password::current_totp_code(secret_uri.view(), state.clock()->now());
    // The cause is dropped for one fixed message, so no part of the secret URI can end up in the
    // error.
    if (!code) return std::unexpected(AppError::invalid_input("Invalid TOTP URI"));
    return std::move(*code);
}

std::uint64_t get_totp_remaining(AppState& state, std::optional<std::uint64_t> period) {
    // Only an absent period becomes 30. A period of 0 counts as given, so value_or passes it on as
    // 0.
    return core::password::totp_seconds_remaining(period.value_or(kDefaultTotpPeriod),
                                                  state.clock()->now());
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> totp_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"generate_totp", Sync, true,
         sync_command<&generate_totp, Inject<AppState>, Arg<"secret_uri", common::SecretString>>},
        {"get_totp_remaining", Sync, true,
         sync_command<&get_totp_remaining, Inject<AppState>,
                      Arg<"period", std::optional<std::uint64_t>>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
