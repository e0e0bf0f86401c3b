// Where the log's file lines go: one file a UTC day in the logs folder, written by a
// thread of its own so that no logging thread ever waits for the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/time.hpp"

namespace corvane::common {

class LineSink {
public:
    virtual ~LineSink() = default;
    // `line` has no line end; the sink adds it.
    virtual void write_line(std::string_view line) = 0;
};

// Appends to "<folder>/<prefix>.<YYYY-MM-DD>", the UTC date of `now` at each write:
// the first line of a new day opens that day's file. Files are created with mode
// 0600 (and a file found with a wider mode is narrowed), symbolic links (at the file's
// name or the folder's) refused. A file that cannot be opened loses the line; the next
// write tries again.
class DailyLogFile final : public LineSink {
public:
    DailyLogFile(
        std::filesystem::path folder, std::string prefix,
        std::function<Timestamp()> now = [] { return SystemClock().now(); });
    ~DailyLogFile() override;
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;

    void write_line(std::string_view line) override;
    // The file the last line went to (empty before the first write).
    const std::filesystem::path& current_path() const noexcept { return path_; }

private:
    std::filesystem::path folder_;
    std::string prefix_;
    std::function<Timestamp()> now_;
    std::string date_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// The lines the background writer can hold.
inline constexpr std::size_t kLogQueueLines = 128'000;

// Hands lines to a writer thread through a bounded queue. When the queue is full a
// new line is dropped, never waited for, and counted; once the writer has caught up
// it writes `drop_note(count)` for the lines lost since its last note.
class BackgroundLogWriter {
public:
    BackgroundLogWriter(std::unique_ptr<LineSink> sink,
                        std::function<std::string(std::uint64_t dropped)> drop_note,
                        std::size_t capacity = kLogQueueLines);
    // Writes what is queued, then stops the thread.
    ~BackgroundLogWriter();
    BackgroundLogWriter(const BackgroundLogWriter&) = delete;
    BackgroundLogWriter& operator=(const BackgroundLogWriter&) = delete;

    // false when the line was dropped.
    bool enqueue(std::string line);
    // Every line dropped since the writer started.
    std::uint64_t dropped() const;
    // Waits until every line queued before the call is written.
    void flush();

private:
    void run();

    std::unique_ptr<LineSink> sink_;
    std::function<std::string(std::uint64_t)> drop_note_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    std::uint64_t queued_total_ = 0;
    std::uint64_t written_total_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t noted_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::common
