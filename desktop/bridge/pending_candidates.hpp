// Where the lock sequence reaches the browser bridge's pending save candidates. The local
// HTTP API installs its clearer while it runs; without a running API there is nothing
// pending and clearing does nothing.
#pragma once

#include <functional>

namespace corvane::desktop::bridge {

// Drops every pending save candidate of the running local API; sends no event.
void clear_pending_candidates();

// Installed by the local API when it starts serving (nullptr when it stops).
void set_pending_candidates_clearer(std::function<void()> clearer);

}  // namespace corvane::desktop::bridge
