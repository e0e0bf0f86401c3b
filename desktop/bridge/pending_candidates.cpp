#include "desktop/bridge/pending_candidates.hpp"

#include "desktop/bridge/ipc_state.hpp"

namespace corvane::desktop::bridge {

void clear_pending_candidates(const LiveIpc& live) {
    if (auto clearer = live.candidates_clearer()) {
        clearer();
        return;
    }
    // The slot's lock is let go first: the candidates have their own.
    if (auto state = live.get()) state->candidates.clear();
}

}  // namespace corvane::desktop::bridge
