// The waits of the WebSocket client between its connection attempts: doubling from
// 1 s up to 60 s after each failure, and back to 1 s only once a connection has
// stayed up for a while. A connection the service accepts and at once closes is no
// success: reconnecting every second, each time with a ticket request that carries
// the bearer token, is what a broken or hostile service would get otherwise.
#pragma once

#include <algorithm>
#include <chrono>

namespace corvane::core::sync {

inline constexpr std::chrono::seconds kWsInitialBackoff{1};
inline constexpr std::chrono::seconds kWsMaxBackoff{60};
// Up this long, a connection counts as established: the next wait starts afresh.
inline constexpr std::chrono::seconds kWsStableConnection{60};

class WsBackoff {
public:
    // The wait before the next attempt.
    std::chrono::milliseconds delay() const { return delay_; }
    // After a wait for a failed ticket or connection: the next one is twice as long.
    void double_delay() { delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, kWsMaxBackoff); }
    // A connection ended without an error after it had been up for `up`.
    void connection_ended(std::chrono::milliseconds up) {
        if (up >= kWsStableConnection) delay_ = kWsInitialBackoff;
    }

private:
    std::chrono::milliseconds delay_ = kWsInitialBackoff;
};

}  // namespace corvane::core::sync
