#include "desktop/bridge/pending_candidates.hpp"

#include <mutex>
#include <utility>

#include "desktop/bridge/ipc_state.hpp"

namespace corvane::desktop::bridge {

namespace {

struct LiveSlot {
    std::mutex mutex;
    bool set = false;
    std::weak_ptr<IpcState> state;
    std::function<void()> override_clearer;
};

LiveSlot& LIVE_IPC() {  // NOLINT: the process-wide slot's own name
    static LiveSlot slot;
    return slot;
}

}  // namespace

bool offer_live_ipc(std::weak_ptr<IpcState> state) {
    LiveSlot& slot = LIVE_IPC();
    std::lock_guard lock(slot.mutex);
    if (slot.set) return false;
    slot.set = true;
    slot.state = std::move(state);
    return true;
}

std::shared_ptr<IpcState> live_ipc() {
    LiveSlot& slot = LIVE_IPC();
    std::lock_guard lock(slot.mutex);
    return slot.state.lock();
}

void clear_pending_candidates() {
    std::function<void()> clearer;
    {
        LiveSlot& slot = LIVE_IPC();
        std::lock_guard lock(slot.mutex);
        clearer = slot.override_clearer;
    }
    if (clearer) {
        clearer();
        return;
    }
    // The slot's lock is let go first: the candidates have their own.
    if (auto state = live_ipc()) state->candidates.clear();
}

void set_pending_candidates_clearer(std::function<void()> clearer) {
    LiveSlot& slot = LIVE_IPC();
    std::lock_guard lock(slot.mutex);
    slot.override_clearer = std::move(clearer);
}

}  // namespace corvane::desktop::bridge
