#include "common/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvane::common {
namespace {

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

TEST(LogCaptureTest, MatchesExactlyOrByPart) {
    LogCapture capture;
    log_warn("Backup failed: disk full");
    EXPECT_TRUE(capture.contains(LogLevel::Warn, "Backup failed: disk full"));
    EXPECT_FALSE(capture.contains(LogLevel::Error, "Backup failed: disk full"));
    EXPECT_FALSE(capture.contains(LogLevel::Warn, "Backup failed"));
    EXPECT_TRUE(capture.contains_substring("disk full"));
    EXPECT_FALSE(capture.contains_substring("disk empty"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(capture.contains_substring("disk full"));
}

TEST(LogCaptureTest, RecordsOnlyWhileAlive) {
    LogCapture outer;
    std::optional<LogCapture> inner;
    inner.emplace();
    log_info("both");
    inner.reset();
    log_info("outer only");
    EXPECT_TRUE(outer.contains(LogLevel::Info, "both"));
    EXPECT_TRUE(outer.contains(LogLevel::Info, "outer only"));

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
    EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(kThreads * kMessages));
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "thread 3 message 199"));
}

}  // namespace
}  // namespace corvane::common
