#include "desktop/bin/frames.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace corvane::nmh {

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { ready, closed, timed_out };

// Waits until fd can be read (or written); no deadline means as long as it takes.
Wait wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Wait::timed_out;
            timeout_ms = static_cast<int>(left);
        }
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::closed;
        }
        if (ready == 0) continue;  // the deadline is checked at the top
        if ((entry.revents & POLLNVAL) != 0) return Wait::closed;
        // POLLHUP and POLLERR still let read report what is left, or the end.
        return Wait::ready;
    }
}

enum class Fill { complete, closed, timed_out };

// Reads into [out, out + size) from *done on; starts the deadline at the first byte when
// none is running yet, so waiting between frames is unlimited.
Fill fill(int fd, char* out, std::size_t size, std::size_t& done,
          std::optional<Clock::time_point>& deadline, std::chrono::milliseconds stall_limit) {
    while (done < size) {
        switch (wait_for(fd, POLLIN, deadline)) {
            case Wait::ready:
                break;
            case Wait::closed:
                return Fill::closed;
            case Wait::timed_out:
                return Fill::timed_out;
        }
        const ssize_t got = ::read(fd, out + done, size - done);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Fill::closed;
        }
        if (got == 0) return Fill::closed;
        done += static_cast<std::size_t>(got);
        if (!deadline) deadline = Clock::now() + stall_limit;
    }
    return Fill::complete;
}

FrameEnd frame_end(Fill result) {
    return result == Fill::timed_out ? FrameEnd::stalled : FrameEnd::input_closed;
}

}  // namespace

std::expected<std::string, FrameEnd> read_frame(int fd, std::chrono::milliseconds stall_limit) {
    std::optional<Clock::time_point> deadline;
    char prefix[4];
    std::size_t done = 0;
    if (const Fill got = fill(fd, prefix, sizeof prefix, done, deadline, stall_limit);
        got != Fill::complete) {
        return std::unexpected(frame_end(got));
    }
    std::uint32_t length = 0;
    std::memcpy(&length, prefix, sizeof length);
    if (length == 0 || length > kMaxFrameBytes) return std::unexpected(FrameEnd::bad_length);

    std::string body(length, '\0');
    done = 0;
    if (const Fill got = fill(fd, body.data(), body.size(), done, deadline, stall_limit);
        got != Fill::complete) {
        return std::unexpected(frame_end(got));
    }
    return body;
}

namespace {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking output waits for the browser to read, as a blocking one does.
                if (wait_for(fd, POLLOUT, std::nullopt) == Wait::ready) continue;
                return std::unexpected(std::make_error_code(std::errc::broken_pipe));
            }
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> write_frame(int fd, std::string_view bytes) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    char prefix[sizeof length];
    std::memcpy(prefix, &length, sizeof length);
    if (auto written = write_all(fd, std::string_view(prefix, sizeof prefix)); !written) {
        return written;
    }
    return write_all(fd, bytes);
}

}  // namespace corvane::nmh
