// The cloud WebSocket client as the application state holds it: created without a
// connection; `disconnect` stops a running connection task and forgets it. The sync
// engine starts connections through it.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>

namespace corvane::desktop {

class WsClient {
public:
    // The running connection's shutdown signal; replaces (and stops) an earlier one.
    void set_connection(std::function<void()> stop) {
        std::function<void()> previous;
        {
            std::unique_lock lock(mutex_);
            previous = std::exchange(stop_, std::move(stop));
        }
        if (previous) previous();
    }

    bool connected() const {
        std::shared_lock lock(mutex_);
        return static_cast<bool>(stop_);
    }

    // Takes the shutdown signal under the write lock and fires it outside; nothing
    // happens without a connection.
    void disconnect() {
        std::function<void()> stop;
        {
            std::unique_lock lock(mutex_);
            stop = std::exchange(stop_, nullptr);
        }
        if (stop) stop();
    }

private:
    mutable std::shared_mutex mutex_;
    std::function<void()> stop_;
};

}  // namespace corvane::desktop
