// The update gate's two process-wide flags: `blocked` while a critical security update
// keeps the vault closed to everything but locking, and the read-only emergency mode, in
// which the vault may still be unlocked but no cloud session is started behind an unlock
// and nothing is written.
#pragma once

#include <atomic>

namespace corvane::desktop {

class UpdateRecoveryState {
public:
    bool read_only() const noexcept { return read_only_.load(std::memory_order_acquire); }
    void set_read_only(bool on) noexcept { read_only_.store(on, std::memory_order_release); }
    bool blocked() const noexcept { return blocked_.load(std::memory_order_acquire); }
    void set_blocked(bool on) noexcept { blocked_.store(on, std::memory_order_release); }

private:
    std::atomic<bool> read_only_{false};
    std::atomic<bool> blocked_{false};
};

}  // namespace corvane::desktop
