/*
 * Checks the ordering of release versions through a table of pairs, where an empty order means
 * that the text is refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "common/release_version.hpp"

namespace corvane::common {
namespace {
namespace release_version_test {

TEST(ReleaseVersion, ComparesByNumberAndRefusesAnythingElse) {
    struct Case {
        std::string_view a, b;
        std::optional<int> order;
    };
    const Case cases[] = {
        {"0.1.0", "0.1.0", 0},       {"0.1", "0.1.0", 0},
        {"v1.0.0", "1.0.0", 0},      {"0.2.0", "0.10.0", -1},
        {"1.0.0", "0.99.99", 1},     {"1.0.0-rc1", "1.0.0", std::nullopt},
        {"", "1", std::nullopt},     {"1..0", "1", std::nullopt},
        {"1.0.", "1", std::nullopt}, {"1.0.0.0.0", "1", std::nullopt},
        {"-1", "1", std::nullopt},   {"1234567890", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        // Parts compare as numbers: 0.2.0 is below 0.10.0 because 2 < 10, though as text it would
        // sort after it.
        EXPECT_EQ(compare_release_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        if (c.order) {
            // Swapping the arguments must flip the sign, so -1 becomes 1 and 0 stays 0.
            EXPECT_EQ(compare_release_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
        }
    }
}

}  // namespace release_version_test
}  // namespace
}  // namespace corvane::common
