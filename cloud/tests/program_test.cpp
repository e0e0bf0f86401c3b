// The program under the limits of its process: it takes all the descriptors it
// may, pauses accepting (once, without spinning) while none is free and goes on
// serving the open connections, and answers 500 rather than dying when its
// files may grow no further.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <set>

#include "cloud/tests/child.hpp"
#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace program_test {

namespace fs = std::filesystem;

// The lowest descriptor number the process has free: a soft limit of it
// leaves the process none to open.
rlim_t lowest_free_descriptor(pid_t pid) {
    std::set<int> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(entry.path().filename().string()));
    int n = 0;
    while (used.contains(n)) ++n;
    return static_cast<rlim_t>(n);
}

TEST(Program, TakesTheHardLimitOfDescriptorsAtStart) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves no room below it";
    // Spawned with a soft limit below the hard one, as a login shell gives it.
    rlimit lowered = mine;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    common::testing::TempDir folder;
    Child child(folder.path());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_NE(child.port(), 0);
    EXPECT_EQ(child.soft_limit(RLIMIT_NOFILE), mine.rlim_max);
}

TEST(Program, WithoutAFreeDescriptorAcceptingPausesOnceAndOpenConnectionsGoOn) {
    common::testing::TempDir folder;
    Child child(folder.path());
    ASSERT_NE(child.port(), 0);
    register_account(child.port(), "ann@example.com");
    const auto session = sign_in(child.port(), "ann@example.com");
    KeepAliveClient open(child.port());
    ASSERT_EQ(open.send("GET", "/auth/account", {}, bearer(session.access_token)).status, 200u);
    const rlim_t normal = child.soft_limit(RLIMIT_NOFILE);

    ASSERT_TRUE(child.set_soft_limit(RLIMIT_NOFILE, lowest_free_descriptor(child.pid())));
    const std::string request =
        "GET /api/v1/auth/account HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        session.access_token + "\r\nConnection: close\r\n\r\n";
    auto waiting =
        std::async(std::launch::async, [&] { return exchange_raw(child.port(), request); });
    ASSERT_TRUE(child.wait_for_lines("accepting paused"));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(open.send("GET", "/auth/account", {}, bearer(session.access_token)).status, 200u);
    EXPECT_EQ(child.lines_with("accepting paused"), 1u);
    EXPECT_EQ(child.lines_with("accept failed"), 0u);

    // Descriptors free again: the client that waited in the backlog is answered.
    ASSERT_TRUE(child.set_soft_limit(RLIMIT_NOFILE, normal));
    EXPECT_EQ(status_of(waiting.get()), 200u);
    EXPECT_TRUE(child.wait_for_lines("accepting again"));
    EXPECT_TRUE(child.alive());
}

TEST(Program, AFileThatMayNotGrowFailsTheWriteWith500AndTheProgramLives) {
    common::testing::TempDir folder;
    Child child(folder.path());
    ASSERT_NE(child.port(), 0);
    register_account(child.port(), "ann@example.com");
    const auto session = sign_in(child.port(), "ann@example.com");
    std::uintmax_t largest = 0;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
    ASSERT_TRUE(child.set_soft_limit(RLIMIT_FSIZE, static_cast<rlim_t>(largest + 64 * 1024)));

    unsigned status = 200;
    for (unsigned round = 0; round < 40 && status == 200; ++round) {
        std::vector<std::pair<Json, std::int64_t>> changes;
        for (unsigned i = 0; i < 20; ++i) {
            Json item = item_json(uuid_text(round * 100 + i));
            item["data"] = byte_array(4096, static_cast<std::uint8_t>(i));
            changes.emplace_back(std::move(item), 0);
        }
        status = push(child.port(), session.access_token, push_body(changes)).status;
    }
    EXPECT_EQ(status, 500u);
    EXPECT_TRUE(child.alive());
    // What was written before still reads.
    EXPECT_EQ(send(child.port(), "GET", "/auth/account", {}, bearer(session.access_token)).status,
              200u);
}

}  // namespace program_test
}  // namespace
}  // namespace corvane::cloud::testing
