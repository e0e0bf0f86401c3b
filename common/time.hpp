// UTC instants with nanosecond precision over the whole RFC 3339 year range, and
// their two text forms: item JSON ends in "Z", the database writes "+00:00". Also the
// one clock that reads both the calendar time and a monotonic time.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::common {

// The seconds that RFC 3339 text can hold, years 0000 to 9999 in UTC: a time
// outside them could be written but never read back.
inline constexpr std::int64_t kFirstRfc3339Second = -62'167'219'200;  // 0000-01-01T00:00:00Z
inline constexpr std::int64_t kLastRfc3339Second = 253'402'300'799;   // 9999-12-31T23:59:59Z

struct Timestamp {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;   // 0..999'999'999

    static Timestamp from_unix_millis(std::int64_t millis);
    std::int64_t unix_millis() const;
    auto operator<=>(const Timestamp&) const = default;
};

// "2024-05-01T08:15:30.250Z": fraction only when non-zero, 3, 6 or 9 digits, the
// fewest that are exact.
std::string format_rfc3339_z(Timestamp t);
// The same text in a buffer of its own, for a writer that copies it straight away.
struct Rfc3339Text {
    char bytes[48];
    std::size_t size = 0;
    std::string_view view() const noexcept { return {bytes, size}; }
};
Rfc3339Text rfc3339_z_text(Timestamp t) noexcept;
// Same, with "+00:00" in place of "Z".
std::string format_rfc3339_offset(Timestamp t);
Rfc3339Text rfc3339_offset_text(Timestamp t) noexcept;
// Fixed width, "2024-05-01T08:15:30.250000Z": always six fraction digits (finer
// digits dropped) and "Z", so that text order is time order for times since year 0.
std::string format_rfc3339_micros_z(Timestamp t);

// Lenient RFC 3339 reader: "T", "t" or a space between date and time, any offset
// (or "UTC" in any case for zero), a fraction of any length (nanoseconds kept,
// the rest dropped), white space after the offset. Converted to UTC. The error
// describes the fault without quoting the input.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// Instants on the boot-time clock (CLOCK_BOOTTIME): it never steps when the wall clock
// is set and keeps counting while the machine is suspended, so neither a clock change
// nor a suspend can revive, hold off or cut short what is timed on it.
struct BootTime {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootTime>;
    static constexpr bool is_steady = true;
};
using MonotonicInstant = BootTime::time_point;

// The current time, handed to whatever reads it (there is no process-wide clock), so that
// tests can hand in a FakeClock: the calendar time, for what is stored or shown, and the
// monotonic time, for waits, expiries and idle periods.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Timestamp now() const = 0;
    virtual MonotonicInstant monotonic() const = 0;
};
class SystemClock final : public Clock {
public:
    Timestamp now() const override;
    MonotonicInstant monotonic() const override;
};
// The tests' clock, moved only by hand, from any thread. Its monotonic reading starts at
// the start time and moves forward with every forward step; setting the wall clock, or a
// step back, leaves it where it is, as a real clock change does.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Timestamp start = {});
    Timestamp now() const override;
    MonotonicInstant monotonic() const override;
    void set(Timestamp t);
    void advance_nanos(std::int64_t nanos);
    void advance(std::chrono::nanoseconds by) { advance_nanos(by.count()); }
    // Moves the calendar time to `t` as `advance` would: the monotonic reading moves on
    // by the step when it goes forward and stays when it goes back.
    void advance_to(Timestamp t);

private:
    mutable std::mutex mutex_;
    Timestamp now_;
    std::int64_t monotonic_ = 0;
};

}  // namespace corvane::common
