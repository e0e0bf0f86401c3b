/*
 * Formats a duration by integer arithmetic alone, so that the printed fraction is exact and not
 * rounded.
 */
#include "core/session/perf_log.hpp"

#include <cstdint>

namespace corvane::core::session {

std::string duration_text(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero.
    const auto nanos = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
    for (const Unit& unit : kUnits) {
        // The ns unit is never skipped, so zero leaves the loop as "0ns".
        if (nanos < unit.size && unit.size != 1) continue;
        std::string text = std::to_string(nanos / unit.size);
        std::uint64_t fraction = nanos % unit.size;
        if (fraction != 0) {
            // Filled from the right to keep leading zeros: 1'050'000'000 leaves 50'000'000,
            // written "050000000" and trimmed to "05", giving "1.05s".
            std::string digits(static_cast<std::size_t>(unit.digits), '0');
            for (int i = unit.digits - 1; i >= 0; --i) {
                digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            text += '.' + digits;
        }
        return text + unit.suffix;
    }
    return "0ns";
}

}  // namespace corvane::core::session
