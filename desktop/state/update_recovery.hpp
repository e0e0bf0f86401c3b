// The update gate's read-only emergency mode. While it is on, the vault may still be
// unlocked, but no cloud session is started behind an unlock.
#pragma once

#include <atomic>

namespace corvane::desktop {

class UpdateRecoveryState {
public:
    bool read_only() const noexcept { return read_only_.load(std::memory_order_acquire); }
    void set_read_only(bool on) noexcept { read_only_.store(on, std::memory_order_release); }

private:
    std::atomic<bool> read_only_{false};
};

}  // namespace corvane::desktop
