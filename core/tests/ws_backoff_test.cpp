#include "core/sync/ws_backoff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvane::core::sync {
namespace {
namespace ws_backoff_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The waits one attempt after another, given how each attempt ended: a failure
// (none) or a connection the service closed after the given time up.
std::vector<milliseconds> waits(const std::vector<std::optional<seconds>>& endings) {
    WsBackoff backoff;
    std::vector<milliseconds> out;
    for (const auto& ended : endings) {
        if (ended) backoff.connection_ended(*ended);
        out.push_back(backoff.delay());
        backoff.double_delay();
    }
    return out;
}

TEST(WsBackoffTest, OnlyAConnectionThatStayedUpStartsTheWaitsAfresh) {
    const std::optional<seconds> failed;
    const struct {
        const char* what;
        std::vector<std::optional<seconds>> endings;
        std::vector<milliseconds> expected;
    } cases[] = {
        {"failures double up to a minute",
         {failed, failed, failed, failed, failed, failed, failed, failed},
         {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32), seconds(60),
          seconds(60)}},
        // Accepted and closed at once: as many reconnects as failures would give.
        {"a service that accepts and closes",
         {seconds(0), seconds(0), seconds(0), seconds(0)},
         {seconds(1), seconds(2), seconds(4), seconds(8)}},
        {"up for less than a minute",
         {failed, failed, failed, seconds(59)},
         {seconds(1), seconds(2), seconds(4), seconds(8)}},
        {"up for a minute",
         {failed, failed, failed, seconds(60), failed},
         {seconds(1), seconds(2), seconds(4), seconds(1), seconds(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(waits(c.endings), c.expected);
    }
}

}  // namespace ws_backoff_test
}  // namespace
}  // namespace corvane::core::sync
