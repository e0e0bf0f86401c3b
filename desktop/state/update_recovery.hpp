// The process-wide flag of the update gate's read-only emergency mode. While it is set,
// the vault may still be unlocked, but no cloud session is started behind an unlock.
#pragma once

#include <atomic>

namespace corvane::desktop::update_recovery {

// Written with release and read with acquire ordering.
inline std::atomic<bool> READ_ONLY{false};

}  // namespace corvane::desktop::update_recovery
