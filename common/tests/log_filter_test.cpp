#include "common/log_filter.hpp"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {
namespace log_filter_test {

TEST(LogFilterTest, JudgesEachEventByItsMostSpecificDirective) {
    using L = LogLevel;
    const struct {
        std::string_view filter;
        LogLevel level;
        std::string_view target;
        bool enabled;
    } cases[] = {
        {"info", L::Info, "corvane", true},
        {"info", L::Debug, "corvane", false},
        {"INFO", L::Warn, "anything", true},
        {"  debug  ", L::Debug, "corvane", true},
        {"off", L::Error, "corvane", false},
        {"trace", L::Trace, "crash", true},
        {"0", L::Error, "corvane", false},
        {"3", L::Info, "corvane", true},
        {"3", L::Debug, "corvane", false},
        {"warn,frontend=debug", L::Debug, "frontend", true},
        {"warn,frontend=debug", L::Info, "corvane", false},
        {"warn,frontend=debug", L::Warn, "corvane", true},
        // Targets match by their beginning; the longest match decides.
        {"core=error,core::sync=trace", L::Trace, "core::sync::engine", true},
        {"core=error,core::sync=trace", L::Warn, "core::rest", false},
        {"info,crash=off", L::Error, "crash", false},
        // With no bare level, a target no directive names is not logged.
        {"frontend=info", L::Error, "corvane", false},
        // A target alone turns on all of its levels.
        {"frontend", L::Trace, "frontend", true},
        // The later of two directives for one target wins.
        {"frontend=error,frontend=trace", L::Debug, "frontend", true},
        {"debug,info", L::Debug, "corvane", false},
        {"info,,", L::Info, "corvane", true},
    };
    for (const auto& c : cases) {
        const auto filter = LogFilter::parse(c.filter);
        ASSERT_TRUE(filter) << c.filter;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
            << c.filter << " / " << c.target << " at " << static_cast<int>(c.level);
    }
}

TEST(LogFilterTest, RefusesTextThatIsNoFilter) {
    for (const std::string_view text : {"frontend=verbose", "=debug", "info,crash=", "a b",
                                        "frontend[span]=debug", "debug=", "info;debug", "x=6"}) {
        EXPECT_FALSE(LogFilter::parse(text)) << text;
    }
}

}  // namespace log_filter_test
}  // namespace
}  // namespace corvane::common
