// The main loop's thread: the only one that may touch GTK, WebKit and the objects the
// platform keeps beside them. Work from other threads is posted to it, never awaited
// while holding a lock.
#pragma once

#include <functional>

namespace corvane::desktop::os {

class MainThread {
public:
    virtual ~MainThread() = default;

    // true when called on that thread, where a job may run at once.
    virtual bool is_current() const = 0;
    // Runs `job` there soon, never waiting for it; false (and `job` dropped) once the
    // thread no longer runs jobs.
    virtual bool post(std::function<void()> job) = 0;
};

}  // namespace corvane::desktop::os
