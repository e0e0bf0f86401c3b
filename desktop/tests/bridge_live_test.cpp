// The application's slot through which the lock sequence and the exit reach the running
// local API: set by the first start and never replaced.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "desktop/bridge/pending_candidates.hpp"
#include "desktop/testing/bridge_support.hpp"

namespace corvane::desktop {
namespace {
namespace bridge_live_test {

class BridgeLive : public testing::BridgeServerTest {};

TEST_F(BridgeLive, TheFirstStartIsReachedByTheLockSequenceAndTheExit) {
    EXPECT_EQ(state_->live_ipc()->get(), nullptr);
    bridge::clear_pending_candidates(*state_->live_ipc());  // nothing running: nothing happens

    start_server();
    auto second_config = config();
    second_config.data_dir = dir_ / "second";
    std::filesystem::create_directory(second_config.data_dir);
    auto second = start(second_config);
    ASSERT_TRUE(second);
    EXPECT_EQ(state_->live_ipc()->get(), running_->state);

    auto& first = *running_->state;
    const auto now = clock_->monotonic();
    first.candidates.put(common::Uuid::new_v4(), {first.session_id(1), now});
    second->state->candidates.put(common::Uuid::new_v4(), {second->state->session_id(1), now});

    // The real lock sequence drops the first API's candidates; the second is not live.
    run_lock_sequence(*state_, shell_);
    EXPECT_EQ(first.candidates.size(), 0u);
    EXPECT_EQ(second->state->candidates.size(), 1u);

    // At exit both files go, and no later rotation writes the token again.
    bridge::remove_ipc_files(*state_->live_ipc());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "api_token"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "api_port"));
    EXPECT_TRUE(std::filesystem::exists(second_config.data_dir / "api_token"));
    auto next = bridge::new_token();
    ASSERT_TRUE(next);
    const auto rotated = bridge::rotate_token(first.token, dir_ / "api_token", *next);
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().code, EBADF);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "api_token"));

    // The slot is never replaced.
    EXPECT_FALSE(state_->live_ipc()->offer(second->state));
    EXPECT_EQ(state_->live_ipc()->get(), running_->state);
    second->server->close();
}

}  // namespace bridge_live_test
}  // namespace
}  // namespace corvane::desktop
