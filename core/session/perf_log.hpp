// Elapsed times for the "[perf]" log lines of the session and the unlock.
#pragma once

#include <chrono>
#include <string>

namespace corvane::core::session {

// "1.5s", "12.25ms", "830µs", "15ns": the largest unit below the value, with the
// exact fraction and no trailing zeros.
std::string duration_text(std::chrono::nanoseconds elapsed);

inline std::string elapsed_since(std::chrono::steady_clock::time_point start) {
    return duration_text(std::chrono::steady_clock::now() - start);
}

}  // namespace corvane::core::session
