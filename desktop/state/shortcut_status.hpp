// Whether the two global shortcuts (show, lock) were registered at start-up; reported
// to the interface, which otherwise offers its in-window shortcuts only.
#pragma once

#include <mutex>
#include <utility>

namespace corvane::desktop {

class GlobalShortcutStatusState {
public:
    void set(bool show_registered, bool lock_registered) {
        std::lock_guard lock(mutex_);
        show_registered_ = show_registered;
        lock_registered_ = lock_registered;
    }
    // (show registered, lock registered)
    std::pair<bool, bool> get() const {
        std::lock_guard lock(mutex_);
        return {show_registered_, lock_registered_};
    }

private:
    mutable std::mutex mutex_;
    bool show_registered_ = false;
    bool lock_registered_ = false;
};

}  // namespace corvane::desktop
