// Where the lock sequence and the exit reach the running local API: a slot that the first
// server start past its token file fills with a weak reference to its state, and that is
// never replaced. The application's state owns it; without a running API there is nothing
// in it, and what reaches through it does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::desktop::bridge {
struct IpcState;
}

namespace corvane::desktop {

class LiveIpc {
public:
    // Stores `state` only when the slot is still empty; true when it was stored.
    bool offer(std::weak_ptr<bridge::IpcState> state) {
        std::lock_guard lock(mutex_);
        if (set_) return false;
        set_ = true;
        state_ = std::move(state);
        return true;
    }

    // The running API's state; none before a start or after the state is gone.
    std::shared_ptr<bridge::IpcState> get() const {
        std::lock_guard lock(mutex_);
        return state_.lock();
    }

    // Tests of the lock sequence watch the clearing of the pending candidates through
    // this: while one is set it runs in place of the clearing (nullptr removes it).
    void set_candidates_clearer(std::function<void()> clearer) {
        std::lock_guard lock(mutex_);
        clearer_ = std::move(clearer);
    }
    std::function<void()> candidates_clearer() const {
        std::lock_guard lock(mutex_);
        return clearer_;
    }

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::weak_ptr<bridge::IpcState> state_;
    std::function<void()> clearer_;
};

}  // namespace corvane::desktop
