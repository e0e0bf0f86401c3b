// The browser's native-messaging framing on raw descriptors: a 4-byte length in the
// machine's byte order, then that many bytes of JSON text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::nmh {

// The largest message either side may send; the browser refuses longer replies.
inline constexpr std::uint32_t kMaxFrameBytes = 1'048'576;

// Once a frame has begun, the rest must follow within this time: the browser writes a
// message in one go, and a writer that stops half-way must not hold the host forever.
inline constexpr std::chrono::milliseconds kFrameStallLimit{3000};

// Why no frame was read; every one of them ends the host without a reply.
enum class FrameEnd {
    input_closed,  // the input ended or failed, also in the middle of a frame
    bad_length,    // a length of 0 or above kMaxFrameBytes
    stalled,       // a begun frame did not complete within the stall limit
};

// Waits as long as it takes for the first byte of the next frame, then reads the whole
// frame or gives up. Never reads past the frame, so a bad length leaves the rest unread.
std::expected<std::string, FrameEnd> read_frame(
    int fd, std::chrono::milliseconds stall_limit = kFrameStallLimit);

// Writes the length and the bytes (at most kMaxFrameBytes) completely; nothing is buffered.
[[nodiscard]] std::expected<void, std::error_code> write_frame(int fd, std::string_view bytes);

}  // namespace corvane::nmh
