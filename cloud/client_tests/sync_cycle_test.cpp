// The sync cycle end to end: real vaults on two devices of one account against the
// service in-process, with its fault injection and held answers.
#include "core/sync/sync_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client_tests/sync_fixture.hpp"
#include "cloud/test_server.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/devices.hpp"
#include "core/rest/sign_in.hpp"
#include "core/session/folder_deletion.hpp"

namespace corvane::cloud {
namespace {
namespace sync_cycle_test {

namespace asio = boost::asio;
using core::CoreError;
using core::sync::SyncResult;
using core::sync::SyncState;
using namespace std::chrono_literals;

// Every other setting of the injection keeps its default. Tests that hold an answer or drop the
// connection fill an Injection by hand instead.
Injection fault(Fault f) {
    Injection injection;
    injection.fault = f;
    return injection;
}

// Base for tests in which the two devices drift apart. Each sync is an explicit call, so a device
// stays "offline" simply by not syncing, and its edits wait as pending changes until the test
// syncs it.
class SyncCycleTest : public testing::TwoDevicesTest {
protected:
    // Both devices receive `item`, each then edits one field of it offline, and `a`
    // pushes its edit first.
    void edit_on_both(const vault::VaultItem& item, std::string_view a_field,
                      std::string_view a_value, std::string_view b_field,
                      std::string_view b_value) {
        // The item must go up from a and down to b before either edit, so that both edits start
        // from one common synced copy. Callers wrap this helper in ASSERT_NO_FATAL_FAILURE,
        // because a failed ASSERT in here ends only the helper, not the test.
        ASSERT_TRUE(sync(*a));
        ASSERT_TRUE(sync(*b));
        auto on_a = a->item(item.id).value();
        set_field(on_a, a_field, a_value);
        save(*a, on_a);
        auto on_b = b->item(item.id).value();
        set_field(on_b, b_field, b_value);
        save(*b, on_b);
        // b is left unsynced on purpose: the caller's next sync(*b) meets a newer copy at the
        // service while b's own edit is still pending.
        ASSERT_TRUE(sync(*a));
    }
};

TEST_F(SyncCycleTest, FirstSyncBringsTheOtherDevicesItemsIntoAnEmptyVault) {
    const auto first = save(*a, login("Mail"));
    const auto second = save(*a, login("Bank"));
    auto pushed = sync(*a);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->items_pushed, 2u);
    EXPECT_EQ(a->pending(), 0u);
    EXPECT_TRUE(a->manager->status().last_sync);

    auto pulled = sync(*b);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->pull.items_received, 2u);
    // Both items went up in a single push, so the revision is 1 and not 2; b's stored local
    // revision must end at the same number.
    EXPECT_EQ(pulled->pull.revision, 1);
    EXPECT_EQ(pulled->items_pushed, 0u);
    EXPECT_EQ(pulled->conflicts, 0u);
    EXPECT_EQ(b->item(first.id).value().name.view(), "Mail");
    EXPECT_EQ(b->item(second.id).value().name.view(), "Bank");
    EXPECT_EQ(b->manager->get_local_revision().value(), 1);
    EXPECT_EQ(b->manager->state(), SyncState::Idle);

    // Nothing new: the next cycle receives nothing and sends no push.
    server.clear_requests();
    auto quiet = sync(*b);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->pull.items_received, 0u);
    EXPECT_EQ(server.count(Route::SyncPush), 0u);
}

// Checks b through its open session, by listing and by search, without reopening the vault. Rows
// that a pull wrote without updating the index would show up here as stale names or hits.
TEST_F(SyncCycleTest, PulledChangesAndDeletionsReachTheSearchIndex) {
    auto renamed = save(*a, login("Mail"));
    const auto removed = save(*a, login("Bank"));
    ASSERT_TRUE(sync(*a));
    ASSERT_TRUE(sync(*b));
    // Sorted so that the check does not depend on listing order. It reads b's session on each
    // call, so the same lambda serves before and after the second pull.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& summary : b->session->list_items()) out.emplace_back(summary.name.view());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Bank", "Mail"}));

    renamed.name = common::SecretString("Mail at work");
    save(*a, renamed);
    ASSERT_TRUE(a->session->delete_item(removed.id));
    ASSERT_TRUE(sync(*a));
    auto pulled = sync(*b);
    ASSERT_TRUE(pulled) << pulled.error().message();
    // A deletion counts as a received item too: one rename plus one deletion make 2.
    EXPECT_EQ(pulled->pull.items_received, 2u);
    EXPECT_EQ(names(), std::vector<std::string>{"Mail at work"});
    EXPECT_EQ(b->session->search("work", 10).size(), 1u);
    EXPECT_TRUE(b->session->search("bank", 10).empty());
}

TEST_F(SyncCycleTest, DifferentFieldsEditedOfflineMergeIntoOneRow) {
    auto item = save(*a, login("Shared"));
    // The edits touch different fields, so a merge by field can keep both: the username from a and
    // the password from b.
    ASSERT_NO_FATAL_FAILURE(edit_on_both(item, "username", "ada-a", "password", "from-b"));

    auto merged = sync(*b);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->auto_merged, 1u);
    EXPECT_EQ(merged->conflicts, 0u);
    // The merged row exists nowhere but on b at this point, so the same cycle has to push it.
    // Otherwise a could not receive b's password in its sync below.
    EXPECT_GE(merged->items_pushed, 1u);
    EXPECT_EQ(b->pending(), 0u);
    const auto result = b->item(item.id).value();
    EXPECT_EQ(field(result, "username"), "ada-a");
    EXPECT_EQ(field(result, "password"), "from-b");

    ASSERT_TRUE(sync(*a));
    const auto converged = a->item(item.id).value();
    EXPECT_EQ(field(converged, "username"), "ada-a");
    EXPECT_EQ(field(converged, "password"), "from-b");
}

TEST_F(SyncCycleTest, SameFieldConflictIsResolvedByTheUserAndConverges) {
    auto item = save(*a, login("Shared"));
    ASSERT_NO_FATAL_FAILURE(edit_on_both(item, "password", "a-wins", "password", "b-wants"));

    // Set by b's first sync inside edit_on_both. The ASSERT matters: if both times were empty, the
    // comparison after the conflict would pass without showing anything.
    const auto last_complete = b->manager->status().last_sync;
    ASSERT_TRUE(last_complete);
    auto left = sync(*b);
    ASSERT_TRUE(left) << left.error().message();
    // Both sides changed the password from the same base, so nothing can be merged. The cycle
    // still succeeds and reports the conflict in its result, not as an error.
    EXPECT_EQ(left->conflicts, 1u);
    // A stored conflict is not a complete sync: the time stays as it was.
    EXPECT_EQ(b->manager->status().last_sync, last_complete);
    // Choosing "local" keeps b's value, but only on b. The next sync of b must push it before a
    // syncs, or a would still pull its own older password.
    ASSERT_TRUE(b->manager->resolve_conflict_if_unchanged(item.id.to_string(), "local",
                                                          std::nullopt, std::nullopt));
    auto after = sync(*b);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->conflicts, 0u);
    ASSERT_TRUE(sync(*a));
    EXPECT_EQ(field(a->item(item.id).value(), "password"), "b-wants");
    EXPECT_EQ(field(b->item(item.id).value(), "password"), "b-wants");
}

TEST_F(SyncCycleTest, ExpiredTokenIsRefreshedOnceAndTheCycleRerun) {
    save(*a, login("One"));
    // Copied before the sync, to compare with the token the device holds after the rotation.
    const std::string old_refresh = a->cloud.refresh_token;
    // Only the access tokens expire; the refresh token stays good, so the cycle can recover by
    // itself. Clearing the recorded requests afterwards makes the counts below cover this one
    // sync.
    server.expire_access_tokens();
    server.clear_requests();
    auto done = sync(*a);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->items_pushed, 1u);
    EXPECT_EQ(server.count(Route::Refresh), 1u);
    EXPECT_EQ(server.count(Route::SyncPull), 2u);  // the refused one and the rerun
    const auto config = a->manager->get_config();
    EXPECT_NE(config->refresh_token.view(), old_refresh);
    // The rotated token has to reach the database as well as the configuration in memory. If it
    // were only in memory, a restart would bring back the old token.
    EXPECT_EQ(
        a->session
            ->with_db([](storage::Database& db) { return db.get_setting("cloud_refresh_token"); })
            .value(),
        std::optional<std::string>(std::string(config->refresh_token.view())));
}

TEST_F(SyncCycleTest, RefusedRefreshEndsInAuthExpired) {
    // Both steps are needed: the expired access token makes the cycle ask for a refresh, and the
    // revoked refresh token makes that refresh fail.
    ASSERT_TRUE(server.revoke_refresh_token(a->cloud.refresh_token));
    server.expire_access_tokens();
    auto failed = sync(*a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::auth_expired());
    EXPECT_EQ(a->manager->state(), SyncState::Error);
    EXPECT_EQ(a->manager->status().last_error, "Auth expired");
}

// The service rotates the refresh token but the device never keeps the answer: it was
// dropped on the way, or the device was killed before its local write. Retried with the
// token it still holds within the grace, the session goes on and the new token is kept;
// retried later, the token counts as stolen and the device is signed out.
TEST_F(SyncCycleTest, ARotationWhoseAnswerWasLostIsRetriedWithinTheGraceOnly) {
    // The cases run in order on one account and one device, so each starts from the tokens the
    // previous one left. The delays lie on both sides of the grace: a retry after 30 seconds is
    // still accepted, one after 61 seconds is not.
    const struct {
        const char* name;
        bool dropped_by_the_service;  // else the answer is taken and never kept
        std::chrono::seconds later;
        bool kept;
    } cases[] = {
        {"the connection dropped", true, 0s, true},
        {"killed before the write, back soon", false, 30s, true},
        // Last: the device is signed out for good.
        {"killed before the write, back too late", false, 61s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again in each round, since a round that succeeds replaces the tokens.
        const auto held = a->manager->get_config().value();
        if (c.dropped_by_the_service) {
            Injection dropped;
            dropped.drop_connection = true;
            server.inject(Route::Refresh, dropped);
            // The refresh fails on the device, which therefore goes on holding the token from
            // before the call.
            ASSERT_FALSE(run(core::sync::refresh_tokens(*a->manager, pool)));
        } else {
            // A separate transport sends the refresh without going through a's manager. The
            // service rotates the token, yet nothing on the device changes, just as if it had been
            // killed before writing the answer.
            const core::rest::CurlTransport transport(
                core::rest::CurlTransport::Options{.timeout = 10s});
            ASSERT_TRUE(core::rest::refresh_tokens(transport, held.server_url,
                                                   {.refresh_token = held.refresh_token}));
        }
        // Moves the service's time forward instead of waiting, so the 61-second case takes no real
        // minute.
        server.advance_time(c.later);
        const auto retried = run(core::sync::refresh_tokens(*a->manager, pool));
        if (!c.kept) {
            ASSERT_FALSE(retried);
            EXPECT_EQ(retried.error(), CoreError::auth_expired());
            // The device may still hold an access token that has not run out. Expiring it forces
            // the next sync to depend on the refresh token, which shows that the session itself
            // has ended.
            server.expire_access_tokens();
            const auto refused = sync(*a);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), CoreError::auth_expired());
            // The expiry above hit b's access token too, so this sync also shows that b can still
            // refresh after a was signed out.
            ASSERT_TRUE(sync(*b)) << "the other device goes on";
            continue;
        }
        ASSERT_TRUE(retried) << retried.error().message();
        const auto now = a->manager->get_config().value();
        EXPECT_NE(now.refresh_token, held.refresh_token);
        EXPECT_EQ(a->db([](storage::Database& db) {
                       return db.get_setting("cloud_refresh_token");
                   }).value(),
                  std::optional<std::string>(std::string(now.refresh_token.view())));
        // Gives the sync something to push, so the renewed tokens are used for sending as well as
        // for pulling.
        save(*a, login(c.name));
        ASSERT_TRUE(sync(*a));
    }
}

TEST_F(SyncCycleTest, TwoRefreshersSendOneRequest) {
    server.clear_requests();
    // Both refreshes are started before either result is awaited. One request and equal access
    // tokens show that the second caller took over the first one's result instead of rotating the
    // token again.
    auto first =
        asio::co_spawn(io, core::sync::refresh_tokens(*a->manager, pool), asio::use_future);
    auto second =
        asio::co_spawn(io, core::sync::refresh_tokens(*a->manager, pool), asio::use_future);
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->access_token, two->access_token);
    EXPECT_EQ(server.count(Route::Refresh), 1u);
}

// The service moves to a newer key generation while the device keeps its old one. The push is
// refused as a whole and the item must stay pending, or the edit would count as synced without
// ever having been stored.
TEST_F(SyncCycleTest, KeyGenerationMismatchOnPush) {
    save(*a, login("One"));
    ASSERT_TRUE(server.bump_key_generation(account.email));
    auto refused = sync(*a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::key_generation_mismatch());
    EXPECT_EQ(a->manager->state(), SyncState::Error);
    EXPECT_EQ(a->pending(), 1u);
}

TEST_F(SyncCycleTest, RevokedDeviceEndsInAuthExpired) {
    // a revokes b with its own access token, so the change is made at the service alone and b
    // learns of it only when its next sync is refused.
    ASSERT_TRUE(core::rest::revoke_device(*a->manager->http_client(), server.base_url(),
                                          a->cloud.access_token, b->cloud.device_id));
    auto refused = sync(*b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::auth_expired());
}

// A service that keeps saying there is more without moving forward would trap the pull in an
// endless loop. The pull has to notice this, fail, and leave the local revision where it was.
TEST_F(SyncCycleTest, PagingThatDoesNotAdvanceEndsThePull) {
    // All three items go up in one push and share revision 1. With a page size of 1 they are
    // spread over several pages, so paging has to advance within a single revision.
    for (int i = 0; i < 3; ++i) save(*a, login("Item " + std::to_string(i)));
    ASSERT_TRUE(sync(*a));
    server.force_page_size(1);
    for (const Fault f : {Fault::PullRepeatLastItem, Fault::PullHasMoreEmpty}) {
        // Injections are used up in order, one per request. For the repeat, the empty one lets the
        // first page through and the fault hits the second request; the empty page with more to
        // come hits the first request directly.
        server.clear_injections();
        // The first page is real for the repeat, so that a cursor exists to repeat.
        if (f == Fault::PullRepeatLastItem) server.inject(Route::SyncPull, Injection{});
        server.inject(Route::SyncPull, fault(f));
        auto failed = pull(*b);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(),
                  CoreError::invalid_input(std::string(core::sync::kCursorDidNotAdvance)));
        // Even when a real first page arrived, the revision stays 0. That is why the clean pull
        // below still receives all 3 items and not just the remaining 2.
        EXPECT_EQ(b->manager->get_local_revision().value(), 0);
    }
    server.clear_injections();
    auto whole = pull(*b);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->items_received, 3u);
    EXPECT_EQ(b->manager->get_local_revision().value(), 1);
}

TEST_F(SyncCycleTest, PushAnswerNamingAnUnsentIdIsRolledBack) {
    save(*a, login("One"));
    // The answer accepts an id the device never sent. It must be refused entirely: marking the
    // rest of it as synced would trust an answer already known not to match the push.
    server.inject(Route::SyncPush, fault(Fault::PushAcceptUnsentId));
    auto failed = sync(*a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(a->pending(), 1u);  // nothing marked synced
    auto again = sync(*a);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(a->pending(), 0u);
}

TEST_F(SyncCycleTest, SignOutWhileAPullWaitsWritesNothing) {
    save(*a, login("One"));
    ASSERT_TRUE(sync(*a));
    // Shared by the test and the injection, since the service holds the answer on its own thread
    // until the test releases the gate.
    auto gate = std::make_shared<Gate>();
    Injection held;
    held.gate = gate;
    server.inject(Route::SyncPull, held);
    auto waiting = asio::co_spawn(io, core::sync::sync(*b->manager, pool), asio::use_future);
    // Waits until the pull has reached the service. Without this, the sign-out could come before
    // the request, and the test would not cover an answer arriving after it.
    ASSERT_TRUE(gate->wait_held(1, 10s));
    // The sign-out must come before the release, so that the answer finds a manager that has
    // already been cleared.
    b->manager->clear();
    gate->release();
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    // The late outcome must not overwrite the signed-out state either: the state stays
    // NotConfigured, no error is recorded and the revision stays 0.
    EXPECT_EQ(outcome.error(), CoreError::not_unlocked());
    EXPECT_EQ(b->manager->state(), SyncState::NotConfigured);
    EXPECT_FALSE(b->manager->status().last_error);
    EXPECT_EQ(b->manager->get_local_revision().value(), 0);
}

TEST_F(SyncCycleTest, TransportFailureLeavesTheStateOffline) {
    Injection dropped;
    dropped.drop_connection = true;
    server.inject(Route::SyncPull, dropped);
    auto failed = sync(*a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Network);
    EXPECT_TRUE(failed.error().message().starts_with("Network error: Sync pull failed: "))
        << failed.error().message();
    // A dropped connection counts as being offline, while refused credentials or a key mismatch
    // put the state in Error.
    EXPECT_EQ(a->manager->state(), SyncState::Offline);
}

// A deletion whose push landed while its answer was lost: the next pull brings the
// device's own deletion back, which is nothing to review.
TEST_F(SyncCycleTest, ALostAnswerToAPushThatLandedLeavesNoConflict) {
    const auto item = save(*a, login("Old account"));
    ASSERT_TRUE(sync(*a));
    ASSERT_TRUE(a->session->delete_item(item.id));
    Injection lost;
    lost.drop_connection = true;
    server.inject(Route::SyncPush, lost);
    server.clear_requests();
    // The sync fails for the device although the service has applied the push. The checks below
    // confirm both halves: one push was sent, and the only item is marked deleted there.
    ASSERT_FALSE(sync(*a));
    EXPECT_EQ(server.count(Route::SyncPush), 1u);
    EXPECT_TRUE(server.vault(account.email).value().items.at(0).deleted);

    // Here the device still has its deletion pending and also pulls it back. The two sides agree,
    // so the change is settled without a conflict and nothing is left to push.
    auto again = sync(*a);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->conflicts, 0u);
    EXPECT_EQ(a->pending(), 0u);
    EXPECT_TRUE(a->conflicts().empty());
}

// The service lists folders by revision, then id: a sub-folder made in the same
// push as its parent comes first when its id is smaller.
TEST_F(SyncCycleTest, ASubFolderPushedWithItsParentReachesTheOtherDevice) {
    common::Uuid parent = common::Uuid::new_v4();
    common::Uuid child = common::Uuid::new_v4();
    // Random ids would put the child first in only about half of the runs. Swapping makes the
    // child's id the smaller one every time, so the sub-folder is always listed before the parent
    // it refers to.
    if (child > parent) std::swap(child, parent);
    const auto folder = [&](const common::Uuid& id, std::string name,
                            std::optional<common::Uuid> in) {
        return storage::FolderRecord{.id = id,
                                     .name = std::move(name),
                                     .parent_id = in,
                                     .created_at = a->session->clock()->now()};
    };
    // Both folders are created before the first sync, so they travel in the same push and get the
    // same revision; only their ids then decide the order.
    ASSERT_TRUE(
        a->db([&](storage::Database& d) { return d.create_folder(folder(parent, "Work", {})); }));
    ASSERT_TRUE(a->db(
        [&](storage::Database& d) { return d.create_folder(folder(child, "Mail", parent)); }));
    ASSERT_TRUE(sync(*a));

    const auto received = sync(*b);
    ASSERT_TRUE(received) << received.error().message();
    ASSERT_EQ(b->folders().size(), 2u);
    for (const auto& f : b->folders()) {
        // The child must still name its parent and the parent must have none. Dropping the link to
        // get past the order would fail here.
        EXPECT_EQ(f.parent_id, f.id == child ? std::optional(parent) : std::nullopt);
    }
    // And the device's own changes still go out.
    save(*b, login("Made on b"));
    ASSERT_TRUE(sync(*b));
    EXPECT_EQ(b->pending(), 0u);
}

// The folder an item's sealed copy names, for a row's bytes; "unreadable" when they
// do not open.
std::string sealed_folder(const testing::SyncDevice& device,
                          const std::optional<std::vector<std::uint8_t>>& key,
                          std::span<const std::uint8_t> data) {
    const auto opened = device.open(key, data);
    if (!opened) return "unreadable";
    return opened->folder_id ? opened->folder_id->to_string() : "none";
}

// Uses the same "none" as sealed_folder, so that the two texts can be compared directly.
std::string folder_text(const std::optional<common::Uuid>& folder) {
    return folder ? folder->to_string() : "none";
}

// Helpers for folder deletions. An item's folder is stored twice, in a plain column and inside the
// sealed item, and moving an item out of a folder has to change both.
class FolderDeletionTest : public SyncCycleTest {
protected:
    // Writes the folder straight to the device's database; the other device learns of it at the
    // next syncs. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    storage::FolderRecord make_folder(testing::SyncDevice& device) {
        const storage::FolderRecord folder{.id = common::Uuid::new_v4(),
                                           .name = "Work",
                                           .parent_id = std::nullopt,
                                           .created_at = device.session->clock()->now()};
        EXPECT_TRUE(device.db([&](storage::Database& d) { return d.create_folder(folder); }));
        return folder;
    }
    vault::VaultItem save_in(testing::SyncDevice& device, std::string_view name,
                             const common::Uuid& folder) {
        auto item = login(name);
        item.folder_id = folder;
        return save(device, item);
    }
    // Each row's folder column is what its sealed item names, on both devices and at
    // the service.
    void expect_columns_as_sealed(const common::Uuid& id) {
        for (testing::SyncDevice* device : {a.get(), b.get()}) {
            const auto row = device->row(id);
            ASSERT_TRUE(row) << device->name;
            EXPECT_EQ(folder_text(row->folder_id),
                      sealed_folder(*device, row->enc_item_key, row->data))
                << "on " << device->name;
        }
        // The service holds only sealed bytes, so its copy is opened with a's keys. Both devices
        // share the account's keys, so either could do it.
        const auto stored = server.vault(account.email).value();
        const auto copy = std::find_if(stored.items.begin(), stored.items.end(),
                                       [&](const StoredItem& s) { return s.id == id; });
        ASSERT_NE(copy, stored.items.end());
        EXPECT_EQ(folder_text(copy->folder_id), sealed_folder(*a, copy->enc_item_key, copy->data))
            << "at the service";
    }
    // Syncs in exactly the order given, and no step may leave a conflict. Pending changes are
    // checked only after the last step, since a device may rightly have some left in between.
    void sync_in_turn(std::initializer_list<testing::SyncDevice*> devices) {
        for (testing::SyncDevice* device : devices) {
            auto done = sync(*device);
            ASSERT_TRUE(done) << done.error().message();
            EXPECT_EQ(done->conflicts, 0u) << "on " << device->name;
        }
        EXPECT_EQ(a->pending(), 0u);
        EXPECT_EQ(b->pending(), 0u);
    }
};

// One device renames a folder while the other deletes it, with an item in it (which
// the renaming device may also edit): in either order of the syncs, the deletion moves
// the item out for good, the edit is kept without a conflict, and the folder column
// says what the sealed item says everywhere.
TEST_F(FolderDeletionTest, ARenameRacingADeleteLeavesEveryFolderColumnAsSealed) {
    // Four rounds on the same account: each order of the first push, with and without an edit by
    // the renaming device. Each round makes its own folder and item, so earlier rounds do not get
    // in the way.
    for (const bool delete_lands_first : {true, false}) {
        for (const bool renamer_edits : {false, true}) {
            SCOPED_TRACE(std::string(delete_lands_first ? "deletion" : "rename") + " pushed first" +
                         (renamer_edits ? ", the item edited there" : ""));
            const auto folder = make_folder(*a);
            const auto item = save_in(*a, "In the folder", folder.id);
            ASSERT_NO_FATAL_FAILURE(sync_in_turn({a.get(), b.get()}));
            ASSERT_EQ(b->item(item.id).value().folder_id, folder.id);

            ASSERT_TRUE(
                b->db([&](storage::Database& d) { return d.rename_folder(folder.id, "Job"); }));
            if (renamer_edits) {
                auto edited = b->item(item.id).value();
                set_field(edited, "password", "changed-on-b");
                save(*b, edited);
            }
            ASSERT_TRUE(core::session::delete_folder(*a->session, folder.id));
            // The deletion moves the item out on a at once, before any sync, so a has a change to
            // the item that can meet b's edit.
            EXPECT_FALSE(a->item(item.id).value().folder_id);
            testing::SyncDevice* first = delete_lands_first ? a.get() : b.get();
            testing::SyncDevice* second = delete_lands_first ? b.get() : a.get();
            // Each device syncs twice: the first pushes its change, the second pulls it and pushes
            // its own, and the next two syncs carry the outcome back so that both settle.
            ASSERT_NO_FATAL_FAILURE(sync_in_turn({first, second, first, second}));

            expect_columns_as_sealed(item.id);
            for (testing::SyncDevice* device : {a.get(), b.get()}) {
                const auto shown = device->item(item.id).value();
                EXPECT_FALSE(shown.folder_id) << device->name;
                EXPECT_EQ(field(shown, "password"),
                          renamer_edits ? "changed-on-b" : field(item, "password"))
                    << device->name;
            }
            // Compared with each other and not with a fixed number, because the folders of earlier
            // rounds share these vaults.
            EXPECT_EQ(a->folders().size(), b->folders().size());
        }
    }
}

// The device that deletes a folder does not know of an item moved in on the other
// device meanwhile, nor of an edit there of one it moved out: the other device moves
// both out when the deletion reaches it, sealed anew, and keeps the edit.
TEST_F(FolderDeletionTest, WhatTheOtherDeviceStillHasInADeletedFolderMovesOutFromThere) {
    const auto folder = make_folder(*a);
    const auto kept = save_in(*a, "Moved out by a", folder.id);
    ASSERT_NO_FATAL_FAILURE(sync_in_turn({a.get(), b.get()}));

    auto edited = b->item(kept.id).value();
    set_field(edited, "password", "changed-on-b");
    save(*b, edited);
    // Saved after the last common sync, so a deletes the folder without ever having seen this item
    // and cannot move it out itself.
    const auto added = save_in(*b, "Moved in on b", folder.id);
    ASSERT_TRUE(core::session::delete_folder(*a->session, folder.id));
    // a pushes the deletion, b pulls it, moves its items out and pushes them, and a needs the
    // third sync to receive them.
    ASSERT_NO_FATAL_FAILURE(sync_in_turn({a.get(), b.get(), a.get()}));

    for (const auto& id : {kept.id, added.id}) {
        expect_columns_as_sealed(id);
        for (testing::SyncDevice* device : {a.get(), b.get()}) {
            EXPECT_FALSE(device->item(id).value().folder_id) << device->name;
        }
    }
    EXPECT_EQ(field(a->item(kept.id).value(), "password"), "changed-on-b");
    EXPECT_TRUE(a->folders().empty());
    EXPECT_TRUE(b->folders().empty());
}

}  // namespace sync_cycle_test
}  // namespace
}  // namespace corvane::cloud
