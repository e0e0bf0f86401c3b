/*
 * Tells whether the browser extension was heard from lately, by setting the time stamp kept in the
 * shared state against the state's clock. The command only reads the stamp, and the bridge's own
 * function judges how recent it is, so no time limit is kept here.
 */
#include "desktop/commands/extension.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include "common/time.hpp"
#include "desktop/bridge/extension_bridge.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

ExtensionConnectionStatus get_extension_connection_status(AppState& state) {
    // The bridge stamps the last accepted token on the same clock.
    const std::int64_t seconds = state.clock()->now().seconds;
    // The comparison takes unsigned seconds, and a negative reading must not be cast: -1 would
    // become 18446744073709551615. It is passed on as no time at all.
    const std::optional<std::uint64_t> now =
        seconds < 0 ? std::nullopt : std::optional(static_cast<std::uint64_t>(seconds));
    // Relaxed order is enough, since the stamp is a lone number and no other data is read on the
    // strength of it.
    return {bridge::recently_connected(state.extension_last_seen()->load(std::memory_order_relaxed),
                                       now)};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> extension_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"get_extension_connection_status", Sync, false,
         sync_command<&get_extension_connection_status, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<ExtensionConnectionStatus>) {
    namespace j = common::json;
    return j::record<ExtensionConnectionStatus>(
        "ExtensionConnectionStatus",
        j::required("recently_connected", &ExtensionConnectionStatus::recently_connected));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ExtensionConnectionStatus);
