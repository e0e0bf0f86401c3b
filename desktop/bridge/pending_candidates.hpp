// Where the lock sequence reaches the browser bridge's pending save candidates: `LIVE_IPC`,
// a slot that the first server start past its token file fills with a weak reference to
// its state, and that is never replaced. Without a running API there is nothing pending
// and clearing does nothing.
#pragma once

#include <functional>
#include <memory>

namespace corvane::desktop::bridge {

struct IpcState;

// Stores `state` only when the slot is still empty; true when it was stored.
bool offer_live_ipc(std::weak_ptr<IpcState> state);

// The running API's state; none before a start or after the state is gone.
std::shared_ptr<IpcState> live_ipc();

// Drops every pending save candidate of the running local API; sends no event.
void clear_pending_candidates();

// Tests of the lock sequence watch the step through this: while one is set it runs in
// place of the clearing (nullptr removes it).
void set_pending_candidates_clearer(std::function<void()> clearer);

}  // namespace corvane::desktop::bridge
