// Where the lock sequence reaches the browser bridge's pending save candidates: through
// the application's slot for the running local API (desktop/state/live_ipc.hpp).
#pragma once

#include "desktop/state/live_ipc.hpp"

namespace corvane::desktop::bridge {

// Drops every pending save candidate of the running local API; sends no event.
void clear_pending_candidates(const LiveIpc& live);

}  // namespace corvane::desktop::bridge
