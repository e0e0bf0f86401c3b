// The critical-update gate's two flags, process-wide and never stored. `blocked`: the
// gate is engaged and only its short allow-list of commands works. `read_only`: the
// read-only emergency mode, in which the vault may still be unlocked and read, but
// nothing is changed and no cloud session is started behind an unlock. While `blocked`
// is set it decides, whatever `read_only` says. Every reader takes a fresh value, with
// sequentially consistent ordering, so that a switch from the gate to read-only mode
// (read-only set first, then blocked cleared) never shows both clear.
#pragma once

#include <atomic>

namespace corvane::desktop {

class UpdateRecoveryState {
public:
    bool blocked() const noexcept { return blocked_.load(); }
    void set_blocked(bool on) noexcept { blocked_.store(on); }
    bool read_only() const noexcept { return read_only_.load(); }
    void set_read_only(bool on) noexcept { read_only_.store(on); }

private:
    std::atomic<bool> blocked_{false};
    std::atomic<bool> read_only_{false};
};

}  // namespace corvane::desktop
