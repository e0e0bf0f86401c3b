/*
 * Pins down how instants are turned into RFC 3339 text and back, and how the real and the fake
 * clock behave. A Timestamp is a count of seconds from 1970 plus nanoseconds that run forward, so
 * an instant before 1970 has negative seconds and still a non-negative fraction. The text tests
 * are mostly tables that compare exact output or exact error messages, and the formatting table is
 * also parsed back. The clock tests keep the wall reading apart from the monotonic one, since
 * setting the first must not disturb the second.
 */
#include "common/time.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::common {
namespace {
namespace time_test {

constexpr std::int64_t kYear0 = -62'167'219'200;        // 0000-01-01T00:00:00Z
// Lies 31'622'400 seconds after kYear0, which is 366 days: year 0 counts as a leap year.
constexpr std::int64_t kYear1 = -62'135'596'800;        // 0001-01-01T00:00:00Z
constexpr std::int64_t kYear9999End = 253'402'300'799;  // 9999-12-31T23:59:59Z

TEST(TimeFormatTest, WritesFewestExactFractionDigits) {
    struct Case {
        Timestamp t;
        const char* z;
    };
    // In the row {-1, 500'000'000} the instant is -1 s + 0.5 s, half a second before 1970, hence
    // 23:59:59.500 on the last day of 1969.
    const Case cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{1'714'551'330, 0}, "2024-05-01T08:15:30Z"},
        {{1'714'551'330, 250'000'000}, "2024-05-01T08:15:30.250Z"},
        {{1'714'551'330, 1'000}, "2024-05-01T08:15:30.000001Z"},
        {{1'714'551'330, 1}, "2024-05-01T08:15:30.000000001Z"},
        {{1'714'551'330, 123'456'000}, "2024-05-01T08:15:30.123456Z"},
        {{1'714'551'330, 999'999'999}, "2024-05-01T08:15:30.999999999Z"},
        {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
        {{951'782'400, 0}, "2000-02-29T00:00:00Z"},
        {{kYear0, 0}, "0000-01-01T00:00:00Z"},
        {{kYear1, 0}, "0001-01-01T00:00:00Z"},
        {{kYear9999End, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_z(c.t), c.z);
        std::string offset = c.z;
        // Swaps the final "Z" for the numeric offset, so one expected string serves both
        // formatters.
        offset.replace(offset.size() - 1, 1, "+00:00");
        EXPECT_EQ(format_rfc3339_offset(c.t), offset);
        // Both spellings must parse back to the same instant to the nanosecond, so formatting
        // loses nothing.
        const auto back = parse_rfc3339(c.z);
        ASSERT_TRUE(back.has_value()) << c.z << ": " << back.error();
        EXPECT_EQ(*back, c.t) << c.z;
        EXPECT_EQ(parse_rfc3339(offset), c.t) << offset;
    }
}

// Digits past the sixth are cut, not rounded: 123'456'789 ends in .123456, where rounding would
// give .123457.
TEST(Time, TheFixedFormHasSixFractionDigitsSoTextOrderIsTimeOrder) {
    struct Case {
        Timestamp t;
        const char* fixed;
    };
    const Case cases[] = {
        {{1'714'551'330, 0}, "2024-05-01T08:15:30.000000Z"},
        {{1'714'551'330, 250'000'000}, "2024-05-01T08:15:30.250000Z"},
        {{1'714'551'330, 123'456'789}, "2024-05-01T08:15:30.123456Z"},
        {{-1, 500'000'000}, "1969-12-31T23:59:59.500000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_micros_z(c.t), c.fixed);
    // Where the shortest form with "Z" misorders ("...30Z" sorts after
    // "...30.500Z"), the fixed form does not.
    const Timestamp earlier{1'714'551'330, 0};
    const Timestamp later{1'714'551'330, 500'000'000};
    // The texts first differ after the seconds, where "Z" (0x5A) is compared with "." (0x2E), so
    // the earlier instant sorts last. In the fixed form the first difference is the digit 0
    // against 5.
    EXPECT_GT(format_rfc3339_z(earlier), format_rfc3339_z(later));
    EXPECT_LT(format_rfc3339_micros_z(earlier), format_rfc3339_micros_z(later));
}

// Each row pairs an accepted spelling with its canonical UTC form. The offset is subtracted:
// 08:15:30-05:30 becomes 13:45:30, and 00:15:30+01:00 falls on the previous day. Digits after the
// ninth are dropped without rounding, so .123456789999 gives .123456789. The leap second with
// -08:00 is accepted because 15:59:60 there is 23:59:60 in UTC.
TEST(TimeParseTest, AcceptsLenientForms) {
    struct Case {
        const char* text;
        const char* utc;
    };
    const Case cases[] = {
        {"2024-05-01T08:15:30Z", "2024-05-01T08:15:30Z"},
        {"2024-05-01t08:15:30z", "2024-05-01T08:15:30Z"},
        {"2024-05-01 08:15:30Z", "2024-05-01T08:15:30Z"},
        {"2024-05-01T08:15:30UTC", "2024-05-01T08:15:30Z"},
        {"2024-05-01T08:15:30utc", "2024-05-01T08:15:30Z"},
        {"2024-05-01 08:15:30 Utc", "2024-05-01T08:15:30Z"},
        {"2024-05-01T08:15:30+08:00", "2024-05-01T00:15:30Z"},
        {"2024-05-01T08:15:30-05:30", "2024-05-01T13:45:30Z"},
        {"2024-05-01T08:15:30-00:00", "2024-05-01T08:15:30Z"},
        {"2024-05-01T00:15:30+01:00", "2024-04-30T23:15:30Z"},
        {"2023-12-31T20:00:00-04:00", "2024-01-01T00:00:00Z"},
        {"2024-05-01T08:15:30Z \t\r\n", "2024-05-01T08:15:30Z"},
        {"2024-05-01T08:15:30+02:00  ", "2024-05-01T06:15:30Z"},
        {"2024-05-01T08:15:30.5Z", "2024-05-01T08:15:30.500Z"},
        {"2024-05-01T08:15:30.12Z", "2024-05-01T08:15:30.120Z"},
        {"2024-05-01T08:15:30.123Z", "2024-05-01T08:15:30.123Z"},
        {"2024-05-01T08:15:30.1234Z", "2024-05-01T08:15:30.123400Z"},
        {"2024-05-01T08:15:30.12345Z", "2024-05-01T08:15:30.123450Z"},
        {"2024-05-01T08:15:30.123456Z", "2024-05-01T08:15:30.123456Z"},
        {"2024-05-01T08:15:30.1234567Z", "2024-05-01T08:15:30.123456700Z"},
        {"2024-05-01T08:15:30.12345678Z", "2024-05-01T08:15:30.123456780Z"},
        {"2024-05-01T08:15:30.123456789Z", "2024-05-01T08:15:30.123456789Z"},
        {"2024-05-01T08:15:30.1234567891Z", "2024-05-01T08:15:30.123456789Z"},
        {"2024-05-01T08:15:30.12345678912Z", "2024-05-01T08:15:30.123456789Z"},
        {"2024-05-01T08:15:30.123456789999Z", "2024-05-01T08:15:30.123456789Z"},
        {"2024-05-01T08:15:30.000Z", "2024-05-01T08:15:30Z"},
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        {"1969-07-20T20:17:40Z", "1969-07-20T20:17:40Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        // A leap second is the last nanosecond of its UTC day.
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
        {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:59.999999999Z"},
        {"1990-12-31T15:59:60-08:00", "1990-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
        // Compares through the formatter, so a fault in format_rfc3339_z would show up here as
        // well as in its own test.
        EXPECT_EQ(format_rfc3339_z(*t), c.utc) << c.text;
    }
}

// The range applies to the instant after the offset is taken off, not to the year as written.
// 01:00:00+01:00 on the first day of year 0 lands exactly on kYear0 and is accepted.
TEST(TimeParseTest, OffsetsMayReachButNotLeaveTheFourDigitYears) {
    EXPECT_EQ(parse_rfc3339("0000-01-01T01:00:00+01:00"), (Timestamp{kYear0, 0}));
    EXPECT_EQ(parse_rfc3339("9999-12-31T22:59:59.5-01:00"), (Timestamp{kYear9999End, 500'000'000}));
    // These sit just outside the limits: 00:59:59.999+01:00 is a millisecond before year 0, and
    // 23:00:00-01:00 is the first second of year 10000.
    for (const char* text : {"0000-01-01T00:00:00+01:00", "0000-01-01T00:59:59.999+01:00",
                             "9999-12-31T23:00:00-01:00", "9999-12-31T23:59:59-23:59"}) {
        const auto t = parse_rfc3339(text);
        ASSERT_FALSE(t.has_value()) << text;
        EXPECT_EQ(t.error(), "invalid timestamp: instant outside the years 0000 to 9999 in UTC")
            << text;
    }
}

// Positions count from one and name the start of the part that was expected: in "+8:00" the offset
// hour begins at position 21. Text that stops too early gets its own wording without a position.
// The day is checked against its month and year, so February 29 fails in 2023 and also in 1900, a
// century year that is not a leap year. 23:59:60+01:00 is refused because it is 22:59:60 in UTC.
TEST(TimeParseTest, RejectsMalformedText) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "invalid timestamp: input ends where a four-digit year was expected"},
        {"2024-05-01",
         "invalid timestamp: input ends where `T`, `t` or a space between date and time was "
         "expected"},
        {"24-05-01T08:15:30Z", "invalid timestamp: expected a four-digit year at position 1"},
        {"2024/05/01T08:15:30Z", "invalid timestamp: expected `-` after the year at position 5"},
        {"2024-5-01T08:15:30Z", "invalid timestamp: expected a two-digit month at position 6"},
        {"2024-05-01X08:15:30Z",
         "invalid timestamp: expected `T`, `t` or a space between date and time at position 11"},
        {"2024-05-01T08:15Z", "invalid timestamp: expected `:` after the minutes at position 17"},
        {"2024-05-01T08:15:30",
         "invalid timestamp: input ends where an offset (`Z`, `+HH:MM`, `-HH:MM` or `UTC`) was "
         "expected"},
        {"2024-05-01T08:15:30.Z",
         "invalid timestamp: expected a digit after the decimal point at position 21"},
        {"2024-05-01T08:15:30+0800",
         "invalid timestamp: expected `:` in the offset at position 23"},
        {"2024-05-01T08:15:30+8:00",
         "invalid timestamp: expected a two-digit offset hour at position 21"},
        {"2024-05-01T08:15:30GMT",
         "invalid timestamp: expected an offset (`Z`, `+HH:MM`, `-HH:MM` or `UTC`) at position 20"},
        {"2024-05-01T08:15:30Z x",
         "invalid timestamp: expected the end of the text after the offset at position 22"},
        {" 2024-05-01T08:15:30Z", "invalid timestamp: expected a four-digit year at position 1"},
        {"2024-05-01T08:15:30ZZ",
         "invalid timestamp: expected the end of the text after the offset at position 21"},
        {"2024-13-01T08:15:30Z", "invalid timestamp: month out of range (01 to 12)"},
        {"2024-00-01T08:15:30Z", "invalid timestamp: month out of range (01 to 12)"},
        {"2023-02-29T08:15:30Z", "invalid timestamp: day out of range for its month"},
        {"2024-02-30T08:15:30Z", "invalid timestamp: day out of range for its month"},
        {"2024-04-31T08:15:30Z", "invalid timestamp: day out of range for its month"},
        {"2024-05-00T08:15:30Z", "invalid timestamp: day out of range for its month"},
        {"1900-02-29T08:15:30Z", "invalid timestamp: day out of range for its month"},
        {"2024-05-01T24:00:00Z", "invalid timestamp: hour out of range (00 to 23)"},
        {"2024-05-01T08:60:30Z", "invalid timestamp: minutes out of range (00 to 59)"},
        {"2024-05-01T08:15:61Z", "invalid timestamp: seconds out of range (00 to 60)"},
        {"2024-05-01T08:15:60Z", "invalid timestamp: a leap second is only valid at 23:59:60 UTC"},
        {"2016-12-31T23:59:60+01:00",
         "invalid timestamp: a leap second is only valid at 23:59:60 UTC"},
        {"2024-05-01T08:15:30+24:00", "invalid timestamp: offset hour out of range (00 to 23)"},
        {"2024-05-01T08:15:30+01:60", "invalid timestamp: offset minutes out of range (00 to 59)"},
    };
    for (const auto& c : cases) {
        const auto t = parse_rfc3339(c.text);
        // Stops the test when a text is accepted, because reading error() from a result that holds
        // a value is not allowed.
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_EQ(t.error(), c.message) << c.text;
    }
}

// Only the first nine of the 10'000 digits may count; a number built up from all of them would
// overflow.
TEST(TimeParseTest, ExtremelyLongFractionIsTruncated) {
    const std::string text = "2024-05-01T08:15:30." + std::string(10'000, '9') + "Z";
    EXPECT_EQ(parse_rfc3339(text), (Timestamp{1'714'551'330, 999'999'999}));
}

// Seconds are rounded towards minus infinity so that the nanoseconds stay non-negative: -1 ms is
// {-1, 999'000'000} and -1'001 ms is {-2, 999'000'000}. Plain integer division would round towards
// zero and leave a negative remainder.
TEST(TimestampTest, UnixMillisRoundDownAcrossTheEpoch) {
    struct Case {
        std::int64_t millis;
        Timestamp t;
    };
    const Case cases[] = {
        {0, {0, 0}},       {1'500, {1, 500'000'000}},   {-1, {-1, 999'000'000}},
        {-1'000, {-1, 0}}, {-1'001, {-2, 999'000'000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Timestamp::from_unix_millis(c.millis), c.t) << c.millis;
        EXPECT_EQ(c.t.unix_millis(), c.millis) << c.millis;
    }
    // Checked in this direction only, since the nanoseconds below a millisecond are cut off:
    // 1.999999999 s gives 1'999.
    EXPECT_EQ((Timestamp{1, 999'999'999}).unix_millis(), 1'999);
}

TEST(ClockTest, FakeClockAdvancesAcrossSecondsBothWays) {
    FakeClock fake(Timestamp{10, 900'000'000});
    // 900 ms and 200 ms make 1'100 ms, so one second is carried and 100 ms remain. The step back
    // below borrows a second in the same way.
    fake.advance_nanos(200'000'000);
    EXPECT_EQ(fake.now(), (Timestamp{11, 100'000'000}));
    fake.advance_nanos(-300'000'000);
    EXPECT_EQ(fake.now(), (Timestamp{10, 800'000'000}));
    // 10.8 s less 2.900000001 s is 7.899999999 s, which borrows across a step longer than one
    // second.
    fake.advance_nanos(-2'900'000'001);
    EXPECT_EQ(fake.now(), (Timestamp{7, 899'999'999}));
    fake.advance_nanos(5'000'000'000);
    EXPECT_EQ(fake.now(), (Timestamp{12, 899'999'999}));
    fake.set(Timestamp{-5, 1});
    EXPECT_EQ(fake.now(), (Timestamp{-5, 1}));
}

// The monotonic reading moves with time passing and never with a change of the wall
// clock: a step back or a new setting leaves it.
TEST(ClockTest, FakeClockMonotonicMovesOnlyForward) {
    FakeClock fake(Timestamp{100, 500});
    const auto start = fake.monotonic();
    // The monotonic reading starts from the same number as the wall time passed in; after that the
    // two go their own ways.
    EXPECT_EQ(start.time_since_epoch(), std::chrono::seconds(100) + std::chrono::nanoseconds(500));
    fake.advance(std::chrono::seconds(30));
    EXPECT_EQ(fake.monotonic() - start, std::chrono::seconds(30));
    // A step back by nanoseconds changes the wall clock only.
    fake.advance_nanos(-10'000'000'000);
    fake.set(Timestamp{5, 0});
    EXPECT_EQ(fake.now(), (Timestamp{5, 0}));
    EXPECT_EQ(fake.monotonic() - start, std::chrono::seconds(30));
    // A jump forward made with set is a new setting, not time passing, so it does not count
    // either.
    fake.set(Timestamp{9'000'000, 0});
    EXPECT_EQ(fake.monotonic() - start, std::chrono::seconds(30));
    fake.advance_nanos(1);
    EXPECT_EQ(fake.monotonic() - start, std::chrono::seconds(30) + std::chrono::nanoseconds(1));
    // Moving to a time moves the monotonic reading by a step forward, not by one back.
    fake.advance_to(Timestamp{9'000'010, 1});
    // The wall clock stood at 9'000'000 s and 1 ns, so the move was 10 s forward and the earlier
    // 30 s become 40.
    EXPECT_EQ(fake.monotonic() - start, std::chrono::seconds(40) + std::chrono::nanoseconds(1));
    fake.advance_to(Timestamp{8, 0});
    EXPECT_EQ(fake.now(), (Timestamp{8, 0}));
    EXPECT_EQ(fake.monotonic() - start, std::chrono::seconds(40) + std::chrono::nanoseconds(1));
    // A start before 1970 reads from zero.
    EXPECT_EQ(FakeClock(Timestamp{-5, 7}).monotonic().time_since_epoch().count(), 0);
}

// The clock's reading is taken between two direct readings of CLOCK_BOOTTIME and must lie between
// them. On Linux that clock also counts time spent suspended.
TEST(ClockTest, SystemClockMonotonicIsTheBootTimeClock) {
    timespec before{};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &before), 0);
    const auto read = SystemClock().monotonic().time_since_epoch();
    timespec after{};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &after), 0);
    // The bounds are inclusive, because readings taken so close together may be equal.
    EXPECT_GE(read, std::chrono::seconds(before.tv_sec) + std::chrono::nanoseconds(before.tv_nsec));
    EXPECT_LE(read, std::chrono::seconds(after.tv_sec) + std::chrono::nanoseconds(after.tv_nsec));
}

TEST(ClockTest, AClockHandedInIsReadThroughTheInterface) {
    // Taking the base class by const reference makes now() go through the interface, and lets the
    // temporary SystemClock below be passed in.
    const auto read = [](const Clock& clock) { return clock.now(); };
    FakeClock fake(Timestamp{1'714'551'330, 0});
    EXPECT_EQ(read(fake), (Timestamp{1'714'551'330, 0}));
    fake.advance_nanos(1'000);
    EXPECT_EQ(format_rfc3339_z(read(fake)), "2024-05-01T08:15:30.000001Z");

    // The system clock: some time after this test was written.
    const Timestamp real = read(SystemClock());
    EXPECT_GT(real.seconds, 1'700'000'000);
    // A valid Timestamp keeps its nanoseconds below one full second.
    EXPECT_LT(real.nanos, 1'000'000'000u);
}

}  // namespace time_test
}  // namespace
}  // namespace corvane::common
