// The critical-update gate in front of the command dispatcher: while a critical update
// waits to be installed only a short list of commands is served; read-only emergency mode
// adds the ones that read the vault. The local API's paths follow the same flags through
// the bridge's own guard (bridge/guards.hpp).
#pragma once

#include <string_view>

#include "desktop/ipc/dispatcher.hpp"
#include "desktop/ipc/invocation.hpp"
#include "desktop/state/update_recovery.hpp"

namespace corvane::desktop {

// The answer to every command and API request the gate refuses.
inline constexpr std::string_view kUpdateGateMessage =
    "Security update restricts vault access; update and restart Corvane";

// Blocked: true exactly for the blocked allow-list; else read-only: true exactly for the
// read-only allow-list; else true. Names are compared whole and case-sensitively.
bool access_command_allowed(std::string_view command, bool blocked, bool read_only) noexcept;

// What the program installs as its invoke handler: an invocation the gate allows goes to
// the dispatcher (its answer is the dispatcher's); one it refuses is answered invalid_input
// with the gate's message and never reaches the dispatcher, so it reads no argument and
// stamps no activity. True when the invocation has been answered or taken.
bool guard_handler(Dispatcher& dispatcher, const UpdateRecoveryState& gate, Invocation& invocation);

}  // namespace corvane::desktop
