/*
 * Exercises the assembled desktop state in two ways: as the holder of objects it shares with its
 * runtime, and through shutdown(), which takes it apart in a fixed order. Each test builds its own
 * AppState over a data directory, an in-memory keychain and a fake clock, puts something into it,
 * shuts it down and reads the outcome back through the accessors. The session's generation and the
 * sync manager's configuration version are the evidence that a lock happened, so each is sampled
 * beforehand and compared afterwards.
 */
#include "desktop/state/app_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/async/async_mutex.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/pending_flows.hpp"
#include "desktop/testing/clipboard_double.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop {
namespace {
namespace app_state_test {

class AppStateShutdown : public ::testing::Test {
protected:
    common::testing::TempDir temp_{"state"};
    // Built from temp_, so it has to stay declared after it: members initialise in declaration
    // order. The path is only named here, not created, and the last test relies on that.
    std::filesystem::path dir_ = temp_.file("data");
    std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
};

TEST_F(AppStateShutdown, SharesTheRuntimesOwnSessionAndSyncManager) {
    AppState state(dir_, testing::memory_keychain_services(), clock_);
    // Equality here means the same object on both sides. With two sessions, a lock made through
    // the runtime would leave the state's own session open.
    EXPECT_EQ(state.session(), state.runtime()->session());
    EXPECT_EQ(state.sync_manager(), state.runtime()->sync_manager());
    EXPECT_FALSE(state.session()->is_unlocked());
    EXPECT_EQ(state.auto_lock()->timeout_secs(), 300u);
    EXPECT_TRUE(state.auto_lock()->running());
    EXPECT_FALSE(state.ws_client()->connected());
    EXPECT_FALSE(state.backup_lock()->locked());
    EXPECT_NE(state.http_client(), nullptr);
}

TEST_F(AppStateShutdown, RunsItsStepsInOrderAndLeavesAHeldSlotAlone) {
    AppState state(dir_, testing::memory_keychain_services(), clock_);
    std::vector<ShutdownStep> steps;
    state.set_shutdown_observer([&](ShutdownStep step) { steps.push_back(step); });

    state.pending_account_recovery()->value().emplace();
    state.pending_recovery_code()->value().emplace();
    // All three slots are filled first, so that an empty one afterwards proves it was cleared and
    // a full one proves it was skipped.
    state.pending_password_reset()->value().emplace();
    // A recovery flow is between two of its steps and holds its slot.
    auto held = state.pending_recovery_code()->mutex().try_lock();
    ASSERT_TRUE(held);

    // Sampled before the shutdown, because both counters move during it and only the difference
    // says anything.
    const std::uint64_t generation = state.session()->generation();
    const std::uint64_t configuration = state.sync_manager()->configuration_version();
    auto clipboard = std::make_shared<testing::FakeClipboard>();
    state.clipboard()->install(clipboard, std::make_shared<testing::ManualClipboardThread>());
    ASSERT_TRUE(state.clipboard()->copy_with_expiry_ms("hunter2", 0));

    state.shutdown();

    // The owned copy left the clipboard with the rest of the state.
    EXPECT_EQ(clipboard->text(), std::nullopt);
    EXPECT_EQ(state.clipboard()->owned_serial(), std::nullopt);
    // Comparing the whole vector also catches a step that is missing or runs twice, not just one
    // out of place.
    EXPECT_EQ(steps, (std::vector<ShutdownStep>{
                         ShutdownStep::CancelPasskeyCeremonies, ShutdownStep::ClearPendingFlows,
                         ShutdownStep::DisconnectWebSocket, ShutdownStep::StopAutoLock,
                         ShutdownStep::LockRuntime, ShutdownStep::ClearClipboard}));
    EXPECT_FALSE(state.pending_account_recovery()->value().has_value());
    EXPECT_TRUE(state.pending_recovery_code()->value().has_value());
    EXPECT_FALSE(state.pending_password_reset()->value().has_value());
    EXPECT_FALSE(state.ws_client()->connected());
    EXPECT_FALSE(state.auto_lock()->running());
    // The runtime locked: cloud configuration dropped first, then the session.
    EXPECT_GT(state.sync_manager()->configuration_version(), configuration);
    // The session was never unlocked in this test, yet locking still moves the generation by
    // exactly one.
    EXPECT_EQ(state.session()->generation(), generation + 1);
    EXPECT_FALSE(state.session()->is_unlocked());
}

TEST_F(AppStateShutdown, CancelsThePasskeyCeremonyBeforeTheRuntimeLocks) {
    AppState state(dir_, testing::memory_keychain_services(), clock_);
    auto lease = state.passkeys()->begin(common::Uuid::new_v4());
    ASSERT_TRUE(lease);
    // A sign-in installed under the ceremony: its session is the current one.
    const auto snapshot = state.session()->session_snapshot();
    ASSERT_TRUE(lease->install(state.session(), state.sync_manager(), snapshot.generation,
                               snapshot.unlocked, state.sync_manager()->configuration_version(), 0,
                               [](int) -> AppResult<void> { return {}; }));
    // Read after the install, so whatever the install did to the counter is left out. From here
    // the rollback adds one and the runtime's lock adds one, which gives the + 2 below.
    const std::uint64_t generation = state.session()->generation();

    state.shutdown();

    EXPECT_EQ(lease->ensure().error(), AppError::auth_request("auth/passkey_canceled", 0));
    // Rolled back while the session was still the installed one, then locked again by the
    // runtime: had the runtime gone first, the rollback would have found another session.
    EXPECT_EQ(state.session()->generation(), generation + 2);
}

TEST_F(AppStateShutdown, IsSafeOnANewStateAndWhenRunAgain) {
    AppState state(dir_, testing::memory_keychain_services(), clock_);
    state.shutdown();
    // Taken between the two calls, so the + 1 belongs to the second shutdown alone: a repeated
    // call locks the runtime again instead of returning early.
    const std::uint64_t generation = state.session()->generation();
    state.shutdown();
    EXPECT_EQ(state.session()->generation(), generation + 1);
    // Nothing was written: a first run stays a first run.
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace app_state_test
}  // namespace
}  // namespace corvane::desktop
