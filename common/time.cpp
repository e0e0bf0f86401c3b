/*
 * Turns UTC instants into RFC 3339 text and back, and reads the time from the system or from a
 * clock moved by hand. The writers share one formatter, which splits the seconds into a day and a
 * second of that day, turns the day into a date and fills a fixed buffer. Parsing runs the other
 * way: a cursor reads the fields in order, the ranges are checked, the date becomes a day count
 * and the offset is subtracted. Flooring division keeps both directions right before 1970. Only
 * the fake clock has state that changes between calls, and a mutex guards it.
 */
#include "common/time.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace corvane::common {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, exact for any year an
// int64 can hold (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so that a leap day is the last
    // day of its year and shifts no other month.
    y -= m <= 2;
    // Rounds down for negative years, so that yoe stays within 0 to 399: year -1 gives era -1 and
    // yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March; the fraction reproduces the uneven month lengths.
    // April gives (153 * 1 + 2) / 5 = 31, the days of March, and May gives 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146'097 days, and 719'468 is the count from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 itself, era is 4 and doe is 135'080, so the sum is 584'388 +
    // 135'080 - 719'468 = 0.
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: 146'096 - 100 + 4 - 1 = 145'999 gives year 399, where 146'000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Undoes the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
    // 153 = 1, the first of April.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Rounds towards negative infinity, where the built-in division rounds towards zero. One second
// before 1970 is -1 / 86'400, which must be day -1 and not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Appends to a fixed buffer: a time's text is at most 44 bytes (a twelve-digit year
// and sign, nine fraction digits, "+00:00"), so it never needs the heap.
class TextBuffer {
public:
    explicit TextBuffer(Rfc3339Text& text) : text_(text) {}
    void push_back(char c) noexcept { text_.bytes[text_.size++] = c; }
    void append(std::string_view s) noexcept {
        for (const char c : s) push_back(c);
    }
    // Room for `count` more bytes, returned for the caller to fill.
    char* extend(std::size_t count) noexcept {
        char* const at = text_.bytes + text_.size;
        text_.size += count;
        return at;
    }

private:
    Rfc3339Text& text_;
};

// Two digits at a time: a vault's list writes two times for every item.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `value` in decimal, padded with zeros to `width` digits.
void append_digits(TextBuffer& out, std::uint64_t value, std::size_t width) {
    // The width is a minimum: a year of 12024 takes all five digits. Zero still counts as one
    // digit.
    std::size_t count = 1;
    for (std::uint64_t rest = value; rest >= 10; rest /= 10) ++count;
    const std::size_t size = std::max(count, width);
    char* const begin = out.extend(size);
    char* end = begin + size;
    // Fills from the right, because the remainder yields the lowest digits first: 2024 writes 24,
    // then leaves 20 for the step below.
    while (value >= 100) {
        const std::size_t pair = 2 * static_cast<std::size_t>(value % 100);
        value /= 100;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    }
    if (value >= 10) {
        *--end = kDigitPairs[2 * value + 1];
        *--end = kDigitPairs[2 * value];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    while (end > begin) *--end = '0';
}

Rfc3339Text format_rfc3339(Timestamp t, std::string_view suffix, bool fixed_micros = false) {
    // Carry an out-of-range nanosecond count instead of printing ten fraction digits.
    std::int64_t seconds = t.seconds + t.nanos / kNanosPerSecond;
    const std::uint32_t nanos = static_cast<std::uint32_t>(t.nanos % kNanosPerSecond);
    // For seconds = -1 the day is -1 and the second of the day 86'399, which prints as
    // 1969-12-31T23:59:59.
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
    const CivilDate date = civil_from_days(days);

    Rfc3339Text text;
    TextBuffer out(text);
    if (date.year < 0) out.push_back('-');
    append_digits(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    out.push_back('-');
    append_digits(out, date.month, 2);
    out.push_back('-');
    append_digits(out, date.day, 2);
    out.push_back('T');
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
    if (fixed_micros) {
        out.push_back('.');
        append_digits(out, nanos / 1'000, 6);
    } else if (nanos != 0) {
        out.push_back('.');
        // Takes the coarsest unit that divides evenly: 250'000'000 writes 250, and 250'001'000
        // writes 250001.
        if (nanos % 1'000'000 == 0) {
            append_digits(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            append_digits(out, nanos / 1'000, 6);
        } else {
            append_digits(out, nanos, 9);
        }
    }
    out.append(suffix);
    return text;
}

// Cursor over text that the caller keeps alive, as it holds only a view. A failed accept,
// accept_utc or number leaves the position unchanged, so the parser can try one alternative after
// another.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    std::size_t position() const { return pos_ + 1; }
    // Unchecked, so callers look before they skip: past the end, the subtraction in accept_utc
    // would wrap around.
    void skip() { ++pos_; }

    bool digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    // Exactly `count` decimal digits. On failure nothing is consumed, so that an
    // error points at the start of the field.
    std::optional<unsigned> number(int count) {
        const std::size_t start = pos_;
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            if (!digit()) {
                pos_ = start;
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
        }
        return value;
    }

    bool accept(char c) {
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }

    bool accept_utc() {
        if (text_.size() - pos_ < 3) return false;
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(text_[pos_]) != 'u' || lower(text_[pos_ + 1]) != 't' ||
            lower(text_[pos_ + 2]) != 'c') {
            return false;
        }
        pos_ += 3;
        return true;
    }

    std::size_t spaces_ahead() const {
        std::size_t n = 0;
        while (pos_ + n < text_.size() && text_[pos_ + n] == ' ') ++n;
        return n;
    }
    void skip_white_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n'))
            ++pos_;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Tells a text that stops early from one with a wrong character. For "2024-" the month error says
// that the input ends; for "2024-5" number has gone back to the 5, so it names position 6.
std::unexpected<std::string> expected_at(std::string_view what, const Reader& reader) {
    if (reader.at_end()) {
        return std::unexpected("invalid timestamp: input ends where " + std::string(what) +
                               " was expected");
    }
    return std::unexpected("invalid timestamp: expected " + std::string(what) + " at position " +
                           std::to_string(reader.position()));
}

std::unexpected<std::string> out_of_range(std::string_view what) {
    return std::unexpected("invalid timestamp: " + std::string(what));
}

}  // namespace

Timestamp Timestamp::from_unix_millis(std::int64_t millis) {
    // Flooring keeps the nanoseconds non-negative: -1 ms becomes second -1 plus 999'000'000 ns.
    const std::int64_t seconds = floor_div(millis, 1000);
    return {seconds, static_cast<std::uint32_t>((millis - seconds * 1000) * 1'000'000)};
}

// Drops what is below a millisecond, towards the past on both sides of 1970, as nanos counts
// forward from seconds.
std::int64_t Timestamp::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

std::string format_rfc3339_z(Timestamp t) { return std::string(format_rfc3339(t, "Z").view()); }

Rfc3339Text rfc3339_z_text(Timestamp t) noexcept { return format_rfc3339(t, "Z"); }

std::string format_rfc3339_offset(Timestamp t) {
    return std::string(format_rfc3339(t, "+00:00").view());
}

Rfc3339Text rfc3339_offset_text(Timestamp t) noexcept { return format_rfc3339(t, "+00:00"); }

std::string format_rfc3339_micros_z(Timestamp t) {
    return std::string(format_rfc3339(t, "Z", true).view());
}

// Reads the whole text before checking the date and time of day, so a misplaced character is
// reported ahead of an impossible date. The offset's own limits are checked as soon as it is read.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    Reader in(text);
    const auto year = in.number(4);
    if (!year) return expected_at("a four-digit year", in);
    if (!in.accept('-')) return expected_at("`-` after the year", in);
    const auto month = in.number(2);
    if (!month) return expected_at("a two-digit month", in);
    if (!in.accept('-')) return expected_at("`-` after the month", in);
    const auto day = in.number(2);
    if (!day) return expected_at("a two-digit day", in);
    if (!in.accept('T') && !in.accept('t') && !in.accept(' ')) {
        return expected_at("`T`, `t` or a space between date and time", in);
    }
    const auto hour = in.number(2);
    if (!hour) return expected_at("a two-digit hour", in);
    if (!in.accept(':')) return expected_at("`:` after the hour", in);
    const auto minute = in.number(2);
    if (!minute) return expected_at("two-digit minutes", in);
    if (!in.accept(':')) return expected_at("`:` after the minutes", in);
    const auto second = in.number(2);
    if (!second) return expected_at("two-digit seconds", in);

    std::uint32_t nanos = 0;
    if (in.accept('.')) {
        if (!in.digit()) return expected_at("a digit after the decimal point", in);
        int kept = 0;
        while (in.digit()) {
            // Digits past the ninth are below a nanosecond: read and dropped.
            if (kept < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
                ++kept;
            }
            in.skip();
        }
        // Scales a short fraction up to nanoseconds: .25 leaves nanos = 25 and kept = 2, and seven
        // more factors of ten make 250'000'000.
        for (; kept < 9; ++kept) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    const bool zulu = in.accept('Z') || in.accept('z');
    if (!zulu && (in.peek() == '+' || in.peek() == '-')) {
        const bool negative = in.peek() == '-';
        in.skip();
        const auto offset_hour = in.number(2);
        if (!offset_hour) return expected_at("a two-digit offset hour", in);
        if (!in.accept(':')) return expected_at("`:` in the offset", in);
        const auto offset_minute = in.number(2);
        if (!offset_minute) return expected_at("two-digit offset minutes", in);
        if (*offset_hour > 23) return out_of_range("offset hour out of range (00 to 23)");
        if (*offset_minute > 59) return out_of_range("offset minutes out of range (00 to 59)");
        // The offset says how far local time is ahead of UTC, so it is subtracted below: 10:00 at
        // +02:00 gives 7200 and becomes 08:00 UTC.
        offset_seconds = static_cast<std::int64_t>(*offset_hour * 3600 + *offset_minute * 60);
        if (negative) offset_seconds = -offset_seconds;
    } else if (!zulu) {
        // "UTC" may follow the time directly or after spaces.
        const std::size_t spaces = in.spaces_ahead();
        for (std::size_t i = 0; i < spaces; ++i) in.skip();
        if (!in.accept_utc()) {
            return expected_at("an offset (`Z`, `+HH:MM`, `-HH:MM` or `UTC`)", in);
        }
    }
    in.skip_white_space();
    if (!in.at_end()) return expected_at("the end of the text after the offset", in);

    // The month check must come first, since days_in_month indexes its table with the month.
    if (*month < 1 || *month > 12) return out_of_range("month out of range (01 to 12)");
    if (*day < 1 || *day > days_in_month(*year, *month))
        return out_of_range("day out of range for its month");
    if (*hour > 23) return out_of_range("hour out of range (00 to 23)");
    if (*minute > 59) return out_of_range("minutes out of range (00 to 59)");
    if (*second > 60) return out_of_range("seconds out of range (00 to 60)");

    // Second 60 is counted as 59, so that it stays in its own minute and day for the checks below.
    const std::int64_t local_seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                                       *hour * 3600 + *minute * 60 + std::min(*second, 59u);
    Timestamp result{local_seconds - offset_seconds, nanos};
    // An offset can push the instant out of the four-digit years, where no writer
    // could give it back as text that reads again.
    if (result.seconds < kFirstRfc3339Second || result.seconds > kLastRfc3339Second) {
        return out_of_range("instant outside the years 0000 to 9999 in UTC");
    }
    // Checked in UTC, so 01:59:60 at +02:00 is accepted: it falls on 23:59:59 once the offset is
    // taken off.
    if (*second == 60) {
        // A leap second exists only as 23:59:60 UTC. The instant cannot be held apart
        // from its neighbours, so it reads as the last nanosecond before midnight:
        // later than every moment of 23:59:59 and still on the same day.
        if (result.seconds - floor_div(result.seconds, kSecondsPerDay) * kSecondsPerDay !=
            kSecondsPerDay - 1) {
            return out_of_range("a leap second is only valid at 23:59:60 UTC");
        }
        // Replaces any fraction given, so 23:59:60.5 reads the same as 23:59:60.
        result.nanos = kNanosPerSecond - 1;
    }
    return result;
}

Timestamp SystemClock::now() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Floor, not duration_cast, so that the remainder stays non-negative before 1970 and fits the
    // unsigned field.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return {seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

MonotonicInstant SystemClock::monotonic() const {
    timespec now{};
    // A failed read gives the zero instant.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return {};
    return MonotonicInstant(std::chrono::seconds(now.tv_sec) +
                            std::chrono::nanoseconds(now.tv_nsec));
}

FakeClock::FakeClock(Timestamp start) : now_(start) {
    // Far enough from the ends that no test's steps overflow it.
    constexpr std::int64_t kLimit = 4'000'000'000;
    // A start before 1970 leaves the monotonic reading at zero. The limit gives about 4 * 10^18 ns
    // at most, less than half of the 9.2 * 10^18 an int64 can hold.
    if (start.seconds >= 0)
        monotonic_ = std::min(start.seconds, kLimit) * kNanosPerSecond + start.nanos;
}

Timestamp FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

MonotonicInstant FakeClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return MonotonicInstant(std::chrono::nanoseconds(monotonic_));
}

void FakeClock::set(Timestamp t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void FakeClock::advance_nanos(std::int64_t nanos) {
    std::lock_guard lock(mutex_);
    if (nanos > 0) monotonic_ += nanos;
    // Whole seconds are split off first so that the sum stays small. A step of -1 from nanos = 0
    // gives total = -1 and carry = -1: one second back and nanos = 999'999'999.
    const std::int64_t total = static_cast<std::int64_t>(now_.nanos) + nanos % kNanosPerSecond;
    const std::int64_t carry = floor_div(total, kNanosPerSecond);
    now_.seconds += nanos / kNanosPerSecond + carry;
    now_.nanos = static_cast<std::uint32_t>(total - carry * kNanosPerSecond);
}

void FakeClock::advance_to(Timestamp t) {
    std::lock_guard lock(mutex_);
    // Bounded as the start is, so that no step overflows the nanosecond count.
    constexpr std::int64_t kLimit = 4'000'000'000;
    // A longer forward jump moves the monotonic reading by about the limit only, while the
    // calendar time still lands on t.
    const std::int64_t seconds = std::min(t.seconds - now_.seconds, kLimit);
    // From 10.9 s to 11.2 s this is 1'000'000'000 + 200'000'000 - 900'000'000 = 300'000'000 ns.
    const std::int64_t by = seconds * kNanosPerSecond + static_cast<std::int64_t>(t.nanos) -
                            static_cast<std::int64_t>(now_.nanos);
    if (by > 0) monotonic_ += by;
    now_ = t;
}

}  // namespace corvane::common
