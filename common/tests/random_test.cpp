/*
 * Checks fill_random against the system source and against replaced ones, including that a
 * source's error comes out unchanged, also through Uuid::generate_v4. The replacement is
 * process-wide state, so the fixture resets it after each test.
 */
#include "common/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/uuid.hpp"

namespace corvane::common {
namespace {
namespace random_test {

class RandomTest : public ::testing::Test {
protected:
    // An empty function restores the system source. Without this, a test that stops at a failed
    // ASSERT would leave its fake source to the next one.
    void TearDown() override { set_random_source_for_testing({}); }
};

bool all_zero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST_F(RandomTest, FillsEveryByteFromTheSystem) {
    // Sizes around getrandom's per-call limits; a short read would leave a zero tail.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{32}, std::size_t{257}, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> a(size, 0);
        std::vector<std::uint8_t> b(size, 0);
        ASSERT_TRUE(fill_random(a).has_value());
        ASSERT_TRUE(fill_random(b).has_value());
        // A single random byte is equal in two draws once in 256 times, and zero just as often.
        // From 32 bytes on, such a chance is negligible.
        if (size >= 32) {
            EXPECT_NE(a, b) << size;
            // The last 64 bytes, or the whole buffer when it is shorter: for size 32 the tail is
            // all 32 bytes.
            const std::size_t tail = std::min<std::size_t>(size, 64);
            EXPECT_FALSE(
                all_zero(std::vector<std::uint8_t>(a.end() - static_cast<long>(tail), a.end())))
                << size;
        }
    }
    std::vector<std::uint8_t> empty;
    EXPECT_TRUE(fill_random(empty).has_value());
}

TEST_F(RandomTest, ReplacedSourceIsUsedAndFailuresReachCallers) {
    set_random_source_for_testing(
        [](std::span<std::uint8_t> out) -> std::expected<void, RandomError> {
            std::fill(out.begin(), out.end(), 0xab);
            return {};
        });
    std::vector<std::uint8_t> bytes(4);
    ASSERT_TRUE(fill_random(bytes).has_value());
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(4, 0xab));

    set_random_source_for_testing([](std::span<std::uint8_t>) -> std::expected<void, RandomError> {
        return std::unexpected(RandomError{.os_error = EIO});
    });
    const auto failed = fill_random(bytes);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_error, EIO);
    // The UUID draws on the same source, so the failing one must surface here with the same EIO.
    const auto id = Uuid::generate_v4();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().os_error, EIO);

    set_random_source_for_testing({});
    EXPECT_TRUE(fill_random(bytes).has_value());
    EXPECT_TRUE(Uuid::generate_v4().has_value());
}

}  // namespace random_test
}  // namespace
}  // namespace corvane::common
