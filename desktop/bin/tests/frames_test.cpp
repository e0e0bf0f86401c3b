// The frame reader over real pipes: what ends reading, that a bad length leaves the rest
// unread, and that a writer stopping half-way through a frame does not hold the reader.
#include "desktop/bin/frames.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::nmh {
namespace {
namespace frames_test {

using namespace std::chrono_literals;

// The length's own bytes are copied, so the prefix has the machine's byte order: on a
// little-endian machine prefix(3) is 03 00 00 00.
std::string prefix(std::uint32_t length) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

// Owns both ends of one pipe. A write end of -1 means closed, so a test may call close_write() and
// the destructor may call it again without closing the same descriptor number twice.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_write();
        (void)::close(read_end);  // test cleanup
    }
    void put(std::string_view bytes) const {
        // Nobody is reading yet, so the bytes must fit the pipe's buffer; the inputs here are only
        // a few bytes long.
        ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_write() {
        if (write_end >= 0) (void)::close(write_end);  // test cleanup
        write_end = -1;
    }
    // Reads until end of input, so the write end must be closed first or the last read would wait
    // for good.
    std::string rest() const {
        std::string bytes;
        char chunk[256];
        ssize_t got;
        while ((got = ::read(read_end, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    int read_end = -1;
    int write_end = -1;
};

using Step = std::variant<std::string, FrameEnd>;

TEST(Frames, ReadsWholeFramesAndStopsAtTheFirstBadOne) {
    const struct {
        std::string name;
        std::string input;
        std::vector<Step> steps;
        std::string left_unread;
    } cases[] = {
        {"two frames then the end",
         prefix(2) + "{}" + prefix(3) + "[1]",
         {std::string("{}"), std::string("[1]"), FrameEnd::input_closed},
         ""},
        {"a zero length leaves the rest unread",
         prefix(2) + "{}" + prefix(0) + "more",
         {std::string("{}"), FrameEnd::bad_length},
         "more"},
        {"one byte over the limit", prefix(kMaxFrameBytes + 1) + "x", {FrameEnd::bad_length}, "x"},
        {"the input ends inside the prefix",
         std::string("\x05\x00", 2),
         {FrameEnd::input_closed},
         ""},
        {"the input ends inside the body", prefix(5) + "ab", {FrameEnd::input_closed}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.put(c.input);
        pipe.close_write();
        // Each step is one read_frame call: a string is the frame it must return, a FrameEnd the
        // error it must give.
        for (const Step& step : c.steps) {
            const auto got = read_frame(pipe.read_end);
            if (const auto* frame = std::get_if<std::string>(&step)) {
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, *frame);
            } else {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error(), std::get<FrameEnd>(step));
            }
        }
        // For prefix(0) + "more" exactly "more" must remain: the reader took the four prefix bytes
        // and read nothing ahead.
        EXPECT_EQ(pipe.rest(), c.left_unread);
    }
}

// The first case gives two of the prefix's four bytes, the second four of the nine body bytes
// promised.
TEST(Frames, GivesUpOnAFrameThatStopsHalfWay) {
    const struct {
        std::string name;
        std::string begun;
    } cases[] = {
        {"inside the prefix", std::string("\x09\x00", 2)},
        {"inside the body", prefix(9) + "{\"a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.put(c.begun);
        // The writer stays open and silent: only the stall limit ends the read.
        const auto got = read_frame(pipe.read_end, 20ms);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), FrameEnd::stalled);
    }
}

TEST(Frames, WritesTheLengthInNativeOrderThenTheBytes) {
    Pipe pipe;
    ASSERT_TRUE(write_frame(pipe.write_end, R"({"id":1})"));
    pipe.close_write();
    // The text {"id":1} is eight bytes long, hence prefix(8).
    EXPECT_EQ(pipe.rest(), prefix(8) + R"({"id":1})");
}

}  // namespace frames_test
}  // namespace
}  // namespace corvane::nmh
