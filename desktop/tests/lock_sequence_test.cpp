#include "desktop/services/lock_sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/bridge/pending_candidates.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop {
namespace {
namespace lock_sequence_test {

using Entries = std::vector<std::string>;

class LockSequence : public testing::LockedStateTest {
protected:
    void SetUp() override {
        LockedStateTest::SetUp();
        // Each double notes what the runtime looked like when it was reached.
        state_->live_ipc()->set_candidates_clearer(
            [this] { log_.add("candidates " + runtime_seen()); });
        clipboard_note_ = [this] { return runtime_seen(); };
    }
    void TearDown() override {
        state_->live_ipc()->set_candidates_clearer(nullptr);
        LockedStateTest::TearDown();
    }

    // "config+session" once the sync configuration is gone and the session locked.
    std::string runtime_seen() const {
        std::string seen;
        seen += state_->sync_manager()->configuration_version() > configuration_ ? "config" : "-";
        seen += state_->session()->generation() > generation_ ? "+session" : "+-";
        return seen;
    }
    void remember_runtime() {
        configuration_ = state_->sync_manager()->configuration_version();
        generation_ = state_->session()->generation();
    }

    std::uint64_t configuration_ = 0;
    std::uint64_t generation_ = 0;
};

TEST_F(LockSequence, RunsItsStepsInOrderAndLocksTheVault) {
    unlock();
    ASSERT_TRUE(state_->clipboard()->copy_with_expiry_ms(common::SecretString("hunter2"), 0));
    remember_runtime();

    run_lock_sequence(*state_, shell_);

    // The WebSocket goes before the runtime locks; the clipboard, the candidates and the
    // event after.
    EXPECT_EQ(log_.entries(), (Entries{"clipboard config+session", "candidates config+session",
                                       "emit auto-lock null"}));
    EXPECT_EQ(clipboard_->inner().text(), std::nullopt);
    EXPECT_FALSE(state_->session()->is_unlocked());
    // The notification client has no observable stop hook of its own; the order of its
    // step is covered by the client's tests, here only that it ends disconnected.
    EXPECT_FALSE(state_->ws_client()->connected());
    EXPECT_EQ(state_->session()->generation(), generation_ + 1);
    const auto reached = state_->session()->with_db(
        [](storage::Database& db) { return db.get_setting("auto_lock_seconds"); });
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().message(), "Not unlocked");
}

TEST_F(LockSequence, AClipboardSomeoneElseWroteMeanwhileIsLeftAlone) {
    unlock();
    ASSERT_TRUE(state_->clipboard()->copy_with_expiry_ms(common::SecretString("hunter2"), 0));
    clipboard_->inner().write_from_elsewhere("the user's own text");
    run_lock_sequence(*state_, shell_);
    EXPECT_EQ(clipboard_->inner().text(), "the user's own text");
}

TEST_F(LockSequence, RepeatedOnALockedVaultItEmitsAgainAndLosesNothing) {
    unlock();
    remember_runtime();
    run_lock_sequence(*state_, shell_);
    run_lock_sequence(*state_, shell_);

    EXPECT_EQ(log_.entries(), (Entries{"candidates config+session", "emit auto-lock null",
                                       "candidates config+session", "emit auto-lock null"}));
    EXPECT_EQ(state_->session()->generation(), generation_ + 2);
    EXPECT_FALSE(state_->session()->is_unlocked());
    // The vault file is untouched and opens again.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "vault.db"));
    unlock();
}

TEST_F(LockSequence, OnlyTheAutomaticPathsLookAtTheSessionFirst) {
    EXPECT_FALSE(lock_if_unlocked(*state_, shell_));
    EXPECT_TRUE(log_.entries().empty());

    unlock();
    EXPECT_TRUE(lock_if_unlocked(*state_, shell_));
    EXPECT_EQ(log_.entries().back(), "emit auto-lock null");

    // The local API's callback runs the full sequence whatever the session's state.
    log_.clear();
    const LockCallback callback = make_lock_callback(*state_, shell_);
    (*callback)();
    EXPECT_EQ(log_.entries().back(), "emit auto-lock null");
}

TEST_F(LockSequence, TheReducedFormForgetsTheCloudButKeepsTheVaultOpen) {
    unlock();
    ASSERT_TRUE(state_->clipboard()->copy_with_expiry_ms(common::SecretString("hunter2"), 0));
    remember_runtime();

    run_reduced_lock_sequence(*state_);

    EXPECT_EQ(log_.entries(), (Entries{"clipboard config+-", "candidates config+-"}));
    EXPECT_TRUE(state_->session()->is_unlocked());
    EXPECT_EQ(state_->session()->generation(), generation_);
}

TEST_F(LockSequence, BothFormsCancelThePasskeyCeremonyFirst) {
    unlock();
    const AppError cancelled = AppError::auth_request("auth/passkey_canceled", 0);
    {
        auto lease = state_->passkeys()->begin(common::Uuid::new_v4());
        ASSERT_TRUE(lease);
        run_reduced_lock_sequence(*state_);
        EXPECT_EQ(lease->ensure().error(), cancelled);
        EXPECT_TRUE(state_->session()->is_unlocked());
    }

    auto lease = state_->passkeys()->begin(common::Uuid::new_v4());
    ASSERT_TRUE(lease);
    // A sign-in installed under the ceremony.
    const auto snapshot = state_->session()->session_snapshot();
    ASSERT_TRUE(lease->install(state_->session(), state_->sync_manager(), snapshot.generation,
                               snapshot.unlocked, state_->sync_manager()->configuration_version(),
                               0, [](int) -> AppResult<void> { return {}; }));
    remember_runtime();
    run_lock_sequence(*state_, shell_);
    EXPECT_EQ(lease->ensure().error(), cancelled);
    // Its rollback found the installed session still current, so it ran before the
    // runtime lock: two steps of the generation, not one.
    EXPECT_EQ(state_->session()->generation(), generation_ + 2);
}

TEST_F(LockSequence, IsSafeFromSeveralThreadsAtOnce) {
    unlock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this] { run_lock_sequence(*state_, shell_); });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(state_->session()->is_unlocked());
    std::size_t events = 0;
    for (const auto& entry : log_.entries())
        if (entry == "emit auto-lock null") ++events;
    EXPECT_EQ(events, 4u);
}

}  // namespace lock_sequence_test
}  // namespace
}  // namespace corvane::desktop
