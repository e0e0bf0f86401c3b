#include "common/log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane::common {

namespace {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

DailyLogFile::DailyLogFile(std::filesystem::path folder, std::string prefix,
                           std::function<Timestamp()> now)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), now_(std::move(now)) {}

DailyLogFile::~DailyLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void DailyLogFile::write_line(std::string_view line) {
    // "YYYY-MM-DD" of the RFC 3339 text.
    const std::string date = format_rfc3339_z(now_()).substr(0, 10);
    if (fd_ < 0 || date != date_) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;  // no line may go to a descriptor that is closed, or since reused
        date_ = date;
        path_ = folder_ / (prefix_ + "." + date);
        // A symbolic link at the folder's own name is refused as one at the file's is, so
        // that no line lands in some other folder.
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) return;
        fd_ = ::openat(folder, (prefix_ + "." + date).c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ::close(folder);
        if (fd_ < 0) return;
        // A file made by an older version, or by hand, may be readable by others.
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd_, 0600);
    }
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    // One write, so that another appender's line never lands inside this one.
    write_all(fd_, bytes);
}

BackgroundLogWriter::BackgroundLogWriter(std::unique_ptr<LineSink> sink,
                                         std::function<std::string(std::uint64_t)> drop_note,
                                         std::size_t capacity)
    : sink_(std::move(sink)), drop_note_(std::move(drop_note)), capacity_(capacity) {
    thread_ = std::thread([this] { run(); });
}

BackgroundLogWriter::~BackgroundLogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool BackgroundLogWriter::enqueue(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
        ++queued_total_;
    }
    wake_.notify_one();
    return true;
}

std::uint64_t BackgroundLogWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void BackgroundLogWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_total_;
    written_.wait(lock,
                  [&] { return written_total_ >= target && (!drop_note_ || noted_ == dropped_); });
}

void BackgroundLogWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        while (!queue_.empty()) {
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                sink_->write_line(line);
            } catch (...) {
                // A line that cannot be written is lost; the writer goes on.
            }
            lock.lock();
            ++written_total_;
        }
        if (dropped_ != noted_ && drop_note_) {
            const std::uint64_t mark = dropped_;
            const std::uint64_t lost = mark - noted_;
            lock.unlock();
            try {
                sink_->write_line(drop_note_(lost));
            } catch (...) {
            }
            lock.lock();
            noted_ = mark;
        }
        written_.notify_all();
        if (stopping_ && queue_.empty()) return;
    }
}

}  // namespace corvane::common
