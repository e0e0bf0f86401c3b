#include "desktop/bridge/pending_candidates.hpp"

#include <mutex>
#include <utility>

namespace corvane::desktop::bridge {

namespace {

std::mutex& clearer_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& clearer() {
    static std::function<void()> installed;
    return installed;
}

}  // namespace

void clear_pending_candidates() {
    std::function<void()> current;
    {
        std::lock_guard lock(clearer_mutex());
        current = clearer();
    }
    // Called outside the lock: the API's own candidate lock guards the rest.
    if (current) current();
}

void set_pending_candidates_clearer(std::function<void()> installed) {
    std::lock_guard lock(clearer_mutex());
    clearer() = std::move(installed);
}

}  // namespace corvane::desktop::bridge
