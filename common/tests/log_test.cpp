/*
 * Exercises the log through LogCapture, an object that collects what the free log functions emit
 * while it exists. The capture tests build one first, log, and then read it back through records()
 * or the two contains calls, so the capture has to precede the lines it should see. Captures may
 * overlap and may be read while other threads log. The last test needs no capture and checks how
 * log_escape rewrites control characters and broken UTF-8.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvane::common {
namespace {
namespace log_test {

TEST(LogCaptureTest, RecordsEveryLevelInOrder) {
    LogCapture capture;
    log_trace("trace line");
    log_debug("debug line");
    log_info("info line");
    log_warn("warn line");
    log_error("error line {} with braces");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    const LogLevel levels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                               LogLevel::Error};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].level, levels[i]);
    EXPECT_EQ(records[4].message, "error line {} with braces");
}

TEST(LogCaptureTest, RecordsTargetAndFields) {
    LogCapture capture;
    log_event(LogLevel::Error, "frontend", "Frontend failure",
              {{"reference", "abc"}, {"diagnostic", "{}"}});
    log_info("plain");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "frontend");
    const std::vector<std::pair<std::string, std::string>> fields = {{"reference", "abc"},
                                                                     {"diagnostic", "{}"}};
    EXPECT_EQ(records[0].fields, fields);
    // A line logged without a target carries the default one, not an empty string.
    EXPECT_EQ(records[1].target, kDefaultLogTarget);
    EXPECT_TRUE(records[1].fields.empty());
}

TEST(LogCaptureTest, MatchesExactlyOrByPart) {
    LogCapture capture;
    log_warn("Backup failed: disk full");
    EXPECT_TRUE(capture.contains(LogLevel::Warn, "Backup failed: disk full"));
    EXPECT_FALSE(capture.contains(LogLevel::Error, "Backup failed: disk full"));
    // contains compares the whole message, so a mere beginning of it does not match;
    // contains_substring is the looser check.
    EXPECT_FALSE(capture.contains(LogLevel::Warn, "Backup failed"));
    EXPECT_TRUE(capture.contains_substring("disk full"));
    EXPECT_FALSE(capture.contains_substring("disk empty"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(capture.contains_substring("disk full"));
}

TEST(LogCaptureTest, RecordsOnlyWhileAlive) {
    LogCapture outer;
    // The optional lets the inner capture end before the outer one. While both exist, one log call
    // must reach both.
    std::optional<LogCapture> inner;
    inner.emplace();
    log_info("both");
    inner.reset();
    log_info("outer only");
    EXPECT_TRUE(outer.contains(LogLevel::Info, "both"));
    EXPECT_TRUE(outer.contains(LogLevel::Info, "outer only"));

    // A capture starts empty even though lines were logged earlier in the same process.
    LogCapture later;
    EXPECT_TRUE(later.records().empty());
}

TEST(LogCaptureTest, ConcurrentLoggingLosesNothing) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i)
                log_debug("thread " + std::to_string(t) + " message " + std::to_string(i));
        });
    }
    // Reading while others write must be safe too.
    for (int i = 0; i < 50; ++i) (void)capture.contains_substring("thread 0");
    for (auto& thread : threads) thread.join();
    // 4 threads with 200 messages each must give 800 records; a lost update would give fewer.
    EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * kMessages));
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "thread 3 message 199"));
}

TEST(LogEscapeTest, OutsideTextCannotBreakTheLineOrDriveTheTerminal) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the literal's full length, so the text with an embedded NUL is not cut
    // there. Some literals are split because a hex escape takes every hex digit that follows: \x9b
    // directly before 2J would swallow the 2.
    const struct {
        std::string_view text;
        std::string_view logged;
    } cases[] = {
        {"plain text, 中文 and é"sv, "plain text, 中文 and é"sv},
        {"forged\n[error] line\r\n"sv, "forged\\n[error] line\\r\\n"sv},
        {"tab\there"sv, "tab\\there"sv},
        {"\x1b[31mred\x1b]0;title\x07"sv, "\\u001b[31mred\\u001b]0;title\\u0007"sv},
        {"nul\0and del\x7f"sv, "nul\\u0000and del\\u007f"sv},
        {"back\\slash \\n"sv, "back\\\\slash \\\\n"sv},
        // C1 controls, among them the one-byte CSI of eight-bit terminals.
        {"\xc2\x9b"
         "2J\xc2\x85next"sv,
         "\\u009b2J\\u0085next"sv},
        {"line\xe2\x80\xa8separator\xe2\x80\xa9"sv, "line\\u2028separator\\u2029"sv},
        // Bytes that are no UTF-8, one by one, the text after them kept.
        {"\x9b"
         "2J \xff\xfe ok \xe2\x80"sv,
         "\\x9b2J \\xff\\xfe ok \\xe2\\x80"sv},
    };
    for (const auto& c : cases) EXPECT_EQ(log_escape(c.text), c.logged) << c.text;
}

}  // namespace log_test
}  // namespace
}  // namespace corvane::common
