// The sync manager over a real vault: configuration and generation rules, the
// bookkeeping of queue, revision, pull pages and push answers, and the conflicts
// with their automatic and user resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/unlocked_vault_fixture.hpp"
#include "storage/items.hpp"

namespace corvane::core::sync {
namespace {
namespace sync_manager_test {

using core::testing::login;
using storage::VaultItemRecord;

// This is 2024-05-01T08:15:30Z, the same instant the written-out times in these tests use.
constexpr common::Timestamp kT0{.seconds = 1'714'551'330, .nanos = 0};

common::Timestamp at(std::int64_t offset) { return {.seconds = kT0.seconds + offset, .nanos = 0}; }

SyncConfig config(std::string url = "https://cloud.example/api/v1") {
    return {.server_url = std::move(url),
            .access_token = common::SecretString("access"),
            .refresh_token = common::SecretString("refresh"),
            .device_id = "11111111-1111-4111-8111-111111111111"};
}

// Adds a sync manager to an unlocked vault. The helpers write queue, conflict and revision rows
// straight into the tables, so a test can set up one exact state and then check what a single call
// of the manager makes of it.
class SyncManagerTest : public core::testing::UnlockedVaultTest {
protected:
    void SetUp() override {
        UnlockedVaultTest::SetUp();
        // The fixture owns the session, so the shared pointer gets a deleter that does nothing; a
        // normal one would delete a member object. The transport cannot reach a service, so the
        // tests feed in pages and answers by hand.
        manager = SyncManager::with_client(
            std::shared_ptr<session::SessionHandle>(&session, [](session::SessionHandle*) {}),
            rest::unavailable_transport());
    }

    void configure() {
        // Both numbers are read at the moment of the call, so the configuration is accepted. Each
        // successful call advances the configuration version by one.
        auto done = manager->configure_if_current(config(), manager->configuration_version(),
                                                  session.session_snapshot().generation);
        ASSERT_TRUE(done) << done.error().message();
    }

    // `item` sealed under the item key of `key_row` (or a fresh key), as the session seals.
    VaultItemRecord seal(const vault::VaultItem& item, const VaultItemRecord* key_row = nullptr) {
        const auto json = vault::serialize(item);
        std::optional<std::span<const std::uint8_t>> item_key;
        // With a key row the new version shares that row's item key, as two edits of one item do.
        // Automatic merging requires this; without a key row the two sides count as sealed
        // differently.
        if (key_row != nullptr && key_row->enc_item_key) item_key = *key_row->enc_item_key;
        auto sealed = session.encrypt_item_payload(item_key, json.bytes());
        EXPECT_TRUE(sealed);
        return VaultItemRecord{.id = item.id,
                               .data = sealed->data,
                               .revision = 1,
                               .updated_at = item.updated_at,
                               .deleted = false,
                               .folder_id = item.folder_id,
                               .favorite = item.favorite,
                               .enc_item_key = sealed->enc_item_key};
    }

    void queue(const VaultItemRecord& row, common::Timestamp created, std::int64_t base) {
        // Inserts a row directly, so one item can have several pending changes with chosen times.
        // `base` is the service revision the change was made on. It decides later whether a pulled
        // version is news or already known.
        db([&](storage::Database& d) {
            return d.execute(
                "INSERT INTO sync_queue (id, item_id, operation, data, created_at, retry_count, "
                "base_revision, enc_item_key, folder_id, favorite) "
                "VALUES (?1, ?2, 'Upsert', ?3, ?4, 0, ?5, ?6, ?7, ?8)",
                common::Uuid::new_v4(), row.id, row.data, storage::sync_time_text(created), base,
                row.enc_item_key, row.folder_id, row.favorite);
        });
    }
    void set_server_revision(const common::Uuid& id, std::int64_t revision) {
        // The last revision known from the service is stored apart from the row's own revision,
        // which can be ahead of it after local edits.
        db([&](storage::Database& d) { return d.set_item_server_revision(id, revision); });
    }
    std::vector<std::uint8_t> sealed_name(std::string_view name) {
        // Folder names are sealed directly under the account's symmetric key; unlike items they
        // have no key of their own.
        return crypto::aead::encrypt(
                   session.get_symmetric_key_bytes().value(),
                   std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
            .value();
    }
    std::string text(std::string_view sql) {
        return db([&](storage::Database& d) {
            return d.query_one(sql, [](const storage::Row& r) { return r.get_text(0); });
        });
    }
    void conflict(const common::Uuid& id, const VaultItemRecord& remote, std::int64_t revision,
                  std::string_view detected, bool deleted = false) {
        db([&](storage::Database& d) {
            // The recorded local data is a single byte. A resolution that still gets the local
            // side right has therefore read it from the item's own row.
            return d.insert_conflict(
                id, std::vector<std::uint8_t>{1}, remote.data,
                remote.enc_item_key
                    ? std::optional<std::span<const std::uint8_t>>(*remote.enc_item_key)
                    : std::nullopt,
                revision, remote.updated_at, deleted, remote.folder_id, remote.favorite, detected);
        });
    }

    std::shared_ptr<SyncManager> manager;
};

// ---- Configuration, state and generation

TEST_F(SyncManagerTest, ConfigurationFollowsTheGenerationRules) {
    EXPECT_FALSE(manager->get_config());
    EXPECT_EQ(manager->configuration_version(), 0u);
    EXPECT_EQ(manager->require_config().error().message(), "Sync not configured");
    // New tokens do not create a configuration; without one the call has no effect.
    manager->update_tokens(common::SecretString("a"), common::SecretString("r"));
    EXPECT_FALSE(manager->is_configured());
    auto fresh = manager->status();
    EXPECT_EQ(fresh.state, SyncState::NotConfigured);
    EXPECT_FALSE(fresh.last_sync);
    EXPECT_FALSE(fresh.last_error);

    // A session locked and unlocked since the caller looked: refused, nothing changes.
    const auto stale_session = session.session_snapshot().generation;
    // Unlocking again advances the session generation. Version 0 still fits, so the refusal below
    // is due to the session number alone.
    unlock();
    auto refused = manager->configure_if_current(config(), 0, stale_session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Not unlocked");
    EXPECT_EQ(manager->configuration_version(), 0u);
    EXPECT_FALSE(manager->is_configured());

    configure();
    EXPECT_EQ(manager->configuration_version(), 1u);
    EXPECT_EQ(manager->state(), SyncState::Idle);
    // Refreshed tokens replace the old ones without advancing the version, so an operation that
    // renews its tokens on the way still counts as current.
    manager->update_tokens(common::SecretString("a2"), common::SecretString("r2"));
    EXPECT_EQ(manager->get_access_token()->view(), "a2");
    EXPECT_EQ(manager->configuration_version(), 1u);
    EXPECT_FALSE(manager->ensure_generation(0));
    EXPECT_TRUE(manager->ensure_generation(1));

    // A stale clear_if_current leaves a later configuration alone.
    manager->clear();
    // The version runs 1 after the first configuration, 2 after this clear and 3 after the next
    // configuration. The stale call with 1 is then refused, the call with 3 makes it 4, and the
    // last clear makes it 5.
    EXPECT_EQ(manager->configuration_version(), 2u);
    configure();
    EXPECT_FALSE(manager->clear_if_current(1));
    EXPECT_TRUE(manager->is_configured());
    EXPECT_TRUE(manager->clear_if_current(3));
    EXPECT_EQ(manager->configuration_version(), 4u);
    manager->clear();  // without a configuration it still advances
    EXPECT_EQ(manager->configuration_version(), 5u);
}

TEST_F(SyncManagerTest, FinishedOperationsRecordStateAndErrorOnlyForTheirGeneration) {
    configure();
    // An operation remembers the version it started under and reports its outcome with it.
    const std::uint64_t g = manager->configuration_version();
    struct Case {
        CoreError error;
        SyncState state;
    };
    // Failing to reach the service counts as Offline. An answer that reports a problem, such as
    // HTTP 500, counts as Error, because the service was reached.
    const Case cases[] = {
        {CoreError::network("Sync pull failed: timeout"), SyncState::Offline},
        {CoreError::server_unreachable(), SyncState::Offline},
        {CoreError::auth_expired(), SyncState::Error},
        {CoreError::key_generation_mismatch(), SyncState::Error},
        {CoreError::other("Sync pull HTTP 500 Internal Server Error: boom"), SyncState::Error},
    };
    for (const Case& c : cases) {
        manager->finish_operation(g, CoreResult<int>(std::unexpect, c.error));
        EXPECT_EQ(manager->state(), c.state) << c.error.message();
        EXPECT_EQ(manager->last_error(), c.error.message());
    }
    // A success sets the state back to Idle and removes the error left by the last failed case.
    manager->finish_operation(g, CoreResult<int>(7));
    EXPECT_EQ(manager->state(), SyncState::Idle);
    EXPECT_FALSE(manager->last_error());

    // A clear during the operation: its outcome is not recorded.
    manager->set_state(SyncState::Syncing);
    // The clear makes `g` stale while the operation is still out. Recording its result would put
    // an error on a configuration that no longer exists, so both state and error have to stay
    // empty.
    manager->clear();
    manager->finish_operation(g, CoreResult<int>(std::unexpect, CoreError::auth_expired()));
    EXPECT_EQ(manager->state(), SyncState::NotConfigured);
    EXPECT_FALSE(manager->last_error());
    EXPECT_FALSE(manager->set_last_sync_if_current(g, "2024-05-01T08:15:30Z"));
    EXPECT_FALSE(manager->last_sync());
    // Unconfigured but current: "not_configured" with the error.
    const std::uint64_t now = manager->configuration_version();
    // The version is current this time, so the error is kept. The state still says NotConfigured,
    // since there is no configuration that could be in an error state.
    manager->finish_operation(
        now, CoreResult<int>(std::unexpect, CoreError::other("Sync not configured")));
    EXPECT_EQ(manager->state(), SyncState::NotConfigured);
    EXPECT_EQ(manager->last_error(), "Sync not configured");

    // with_generation refuses a stale generation without running the body.
    bool ran = false;
    auto stale = manager->with_generation(g, [&]() -> CoreResult<void> {
        ran = true;
        return {};
    });
    EXPECT_FALSE(stale);
    EXPECT_FALSE(ran);
}

TEST_F(SyncManagerTest, KeyGenerationMismatchNeedsA409AndTheExactCode) {
    struct Case {
        int status;
        std::optional<std::string_view> code;
        bool mismatch;
    };
    // Status and code must both fit, and the code is compared exactly: other letter case, an empty
    // value or a trailing space does not count.
    const Case cases[] = {
        {409, "key_generation_mismatch", true},
        {409, "Key_Generation_Mismatch", false},
        {400, "key_generation_mismatch", false},
        {409, std::nullopt, false},
        {409, "", false},
        {409, "key_generation_mismatch ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SyncManager::is_key_generation_mismatch(c.status, c.code), c.mismatch)
            << c.status << " " << c.code.value_or("<none>");
    }
    rest::HttpResponse response;
    response.status = 409;
    // This overload takes the code from the X-Error-Code header of the response.
    response.headers = {{"X-Error-Code", "key_generation_mismatch"}};
    EXPECT_TRUE(SyncManager::is_key_generation_mismatch(response));
}

// ---- Bookkeeping

TEST_F(SyncManagerTest, TheQueueReadsTheNewestRowOfEachItemOldestFirstAtMostFifty) {
    const auto a = put(login("a"));
    const auto b = put(login("b"));
    queue(a, at(10), 1);
    queue(a, at(30), 1);
    queue(a, at(40), 1);  // newest row of a
    // Ordering goes by the newest row of each item, 40 for a and 20 for b, so b comes first. By
    // its oldest row, 10, a would have come first.
    queue(b, at(20), 2);
    auto entries = manager->read_sync_queue();
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].item_id, b.id);
    EXPECT_EQ((*entries)[1].item_id, a.id);
    EXPECT_EQ((*entries)[1].created_at, storage::sync_time_text(at(40)));
    // Pending changes are counted by item: four rows are queued, but for only two items.
    EXPECT_EQ(*manager->count_pending_changes(), 2u);

    // A folder override and a corrupt row.
    db([&](storage::Database& d) {
        // The setting holds folder and favourite with a bar between them. Nothing before the bar
        // means no folder, and "true" after it marks a favourite; this overrides the columns of
        // the queued row.
        return d.set_setting("queue_meta:" + a.id.to_string(), "|true");
    });
    // This row is the oldest of all but its item id cannot be read. It is passed over and must not
    // make the whole queue unreadable.
    exec(
        "INSERT INTO sync_queue (id, item_id, operation, data, created_at) VALUES "
        "('q', 'not-a-uuid', 'Upsert', x'00', '2000-01-01T00:00:00.000000Z')");
    entries = manager->read_sync_queue();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[1].favorite);
    EXPECT_FALSE((*entries)[1].folder_id);

    exec("DELETE FROM sync_queue");
    for (int n = 0; n < 60; ++n) {
        auto row = put(login("item " + std::to_string(n)));
        // Item 59 is queued at 941 and item 0 at 1000. The limit of 50 therefore takes items 59
        // down to 10, and the first entry carries the time 941.
        queue(row, at(1000 - n), 0);  // the later items are the older changes
    }
    entries = manager->read_sync_queue();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 50u);
    EXPECT_EQ(entries->front().created_at, storage::sync_time_text(at(1000 - 59)));
}

TEST_F(SyncManagerTest, StoredRevisionIsReadAndACorruptValueResetToZero) {
    EXPECT_EQ(*manager->get_local_revision(), 0);
    const std::pair<const char*, std::int64_t> cases[] = {
        {"42", 42}, {"+7", 7}, {"-3", -3}, {"12x", 0}, {"", 0}, {"99999999999999999999", 0}};
    // A leading sign is accepted. Trailing characters, an empty text and a number too large for 64
    // bits all read as 0.
    for (const auto& [stored, expected] : cases) {
        db([&](storage::Database& d) { return d.set_setting("sync_revision", stored); });
        EXPECT_EQ(*manager->get_local_revision(), expected) << stored;
    }
    // The unreadable value was replaced in the settings as well, so the fallback to 0 is stored
    // and not worked out anew on each read.
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'sync_revision'"), "0");
}

sync_protocol::EncryptedItem wire(const VaultItemRecord& row, std::int64_t revision) {
    // Gives a stored row the form in which the service sends it, with a revision of the caller's
    // choice.
    return {.id = row.id,
            .data = row.data,
            .enc_item_key = row.enc_item_key,
            .revision = revision,
            .updated_at = row.updated_at,
            .deleted = row.deleted,
            .folder_id = row.folder_id,
            .favorite = row.favorite};
}

TEST_F(SyncManagerTest, APulledPageWritesNewerItemsAndTurnsQueuedChangesIntoConflicts) {
    const auto queued_old = put(login("queued on 5, remote 7"));
    const auto queued_same = put(login("queued on 5, remote 5"));
    const auto unchanged = put(login("remote equals local"));
    // The service revision known here is 1 and the page brings 3 with the same content, so only
    // the revision should move.
    set_server_revision(unchanged.id, 1);
    // This edit was made on revision 5 and the page brings 7, so someone else changed the item in
    // between: a conflict. The next one is also based on 5 but the page brings 5 itself, which the
    // edit already includes.
    queue(queued_old, at(1), 5);
    queue(queued_same, at(2), 5);
    const auto remote_new = seal(login("new from the server"));
    auto edited = session.get_item(queued_old.id).value();
    edited.name = common::SecretString("remote edit");

    sync_protocol::SyncPullResponse page;
    page.items = {wire(seal(edited, &queued_old), 7), wire(queued_same, 5), wire(unchanged, 3),
                  wire(remote_new, 4)};
    page.current_revision = 9;
    page.has_more = true;
    // The second argument is the highest revision the pull has received so far. It matters only on
    // the last page, which this is not.
    auto counts = manager->merge_pulled_items(page, 7);
    ASSERT_TRUE(counts) << counts.error().message();
    // The number covers what the page held, including the item that became a conflict and the one
    // whose content was the same.
    EXPECT_EQ(counts->items, 4u);

    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 1);
    EXPECT_EQ(text("SELECT item_id FROM sync_conflicts"), queued_old.id.to_string());
    // The time is that of the running test, so only its form can be checked: six digits for the
    // fraction and a Z, which makes the length fixed.
    EXPECT_EQ(text("SELECT detected_at FROM sync_conflicts").size(),
              std::string("2024-05-01T08:15:30.000000Z").size());
    EXPECT_EQ(row(queued_old.id)->data, queued_old.data);  // local row kept
    EXPECT_EQ(row(remote_new.id)->data, remote_new.data);
    // The whole row is compared: revision 3 is taken over, while data and item key stay exactly as
    // they were stored.
    EXPECT_EQ(*row(unchanged.id),
              (VaultItemRecord{unchanged.id, unchanged.data, 3, unchanged.updated_at, false,
                               std::nullopt, false, unchanged.enc_item_key}));
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);  // equal content: no archive
    // Not the last page: the revision stays.
    EXPECT_EQ(*manager->get_local_revision(), 0);

    // The last page stores the highest revision the pull received, and never more
    // than the service's current one.
    page = {};
    page.current_revision = 9;
    ASSERT_TRUE(manager->merge_pulled_items(page, 7));
    EXPECT_EQ(*manager->get_local_revision(), 7);
    // An empty last page leaves the stored 7 alone, however high the service says it is.
    page.current_revision = 1'000'000'000'000;
    ASSERT_TRUE(manager->merge_pulled_items(page));  // nothing received beyond 7
    EXPECT_EQ(*manager->get_local_revision(), 7);
    page.current_revision = 8;
    // The pull claims 12 but the service stands at 8, so the smaller number is stored.
    ASSERT_TRUE(manager->merge_pulled_items(page, 12));
    EXPECT_EQ(*manager->get_local_revision(), 8);
}

TEST_F(SyncManagerTest, APulledPageIsWrittenWholeOrNotAtAll) {
    const auto remote = seal(login("remote"));
    sync_protocol::SyncPullResponse page;
    page.items = {wire(remote, 2)};
    page.folders = {{.id = common::Uuid::new_v4(),
                     .name = sealed_name("Work"),
                     .parent_id = {},
                     .revision = 3,
                     .updated_at = kT0,
                     .deleted = false}};
    page.current_revision = 5;
    // The trigger makes SQLite refuse the folder of the page. The item of the same page and the
    // new revision must then be undone with it, since a stored revision would claim a page that
    // was never fully written.
    exec("CREATE TRIGGER fail BEFORE INSERT ON folders BEGIN SELECT RAISE(ABORT, 'full'); END");
    auto failed = manager->merge_pulled_items(page);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(row(remote.id));
    EXPECT_EQ(*manager->get_local_revision(), 0);

    exec("DROP TRIGGER fail");
    ASSERT_TRUE(manager->merge_pulled_items(page));
    EXPECT_TRUE(row(remote.id));
    EXPECT_EQ(count("SELECT count(*) FROM folders"), 1);
    // The item has revision 2 and the folder 3, so the highest one received is 3. It is stored
    // although the service already stands at 5.
    EXPECT_EQ(*manager->get_local_revision(), 3);

    // A revision outside the range of a real counter refuses the page before anything
    // of it is written.
    for (const std::int64_t wild : {kMaxRevision + 1, std::int64_t{-1}, INT64_MAX}) {
        // The bad number is tried first as the revision of the page and then as that of an item. A
        // new item is sealed in each round, so a row under its id could only come from the refused
        // page.
        auto broken = page;
        broken.items = {wire(seal(login("beyond")), 4)};
        broken.current_revision = wild;
        auto refused = manager->merge_pulled_items(broken);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CoreError::invalid_input(std::string(kRevisionOutOfRange)));
        EXPECT_FALSE(row(broken.items[0].id));
        broken.current_revision = 9;
        broken.items[0].revision = wild;
        EXPECT_FALSE(manager->merge_pulled_items(broken));
        EXPECT_FALSE(row(broken.items[0].id));
    }
    // None of the refused pages moved the stored revision from the 3 of the last good one.
    EXPECT_EQ(*manager->get_local_revision(), 3);
}

// Folders of one page, as the service lists them: by revision, then id, so a
// sub-folder can come before its parent.
TEST_F(SyncManagerTest, PulledFoldersArePlacedParentsFirstAndOnlyWhenNewer) {
    // The default for the id is evaluated at each call, so folders get different ids unless one is
    // passed to address an existing folder.
    const auto folder_at = [&](std::string_view name, std::optional<common::Uuid> parent,
                               std::int64_t revision, common::Uuid id = common::Uuid::new_v4()) {
        return sync_protocol::EncryptedFolder{.id = id,
                                              .name = sealed_name(name),
                                              .parent_id = parent,
                                              .revision = revision,
                                              .updated_at = kT0,
                                              .deleted = false};
    };
    const auto parent_of = [&](const common::Uuid& id) {
        // A folder without a parent has NULL in this column; it is turned into the word top so
        // that it can be read and compared as text.
        return text("SELECT coalesce(parent_id, 'top') FROM folders WHERE id = '" + id.to_string() +
                    "'");
    };
    const auto name_of = [&](const common::Uuid& id) {
        return text("SELECT name FROM folders WHERE id = '" + id.to_string() + "'");
    };
    const auto parent = folder_at("Parent", std::nullopt, 3);
    const auto child = folder_at("Child", parent.id, 3);
    const auto grandchild = folder_at("Grandchild", child.id, 3);
    const auto orphan = folder_at("Orphan", common::Uuid::new_v4(), 3);
    // Two folders that name each other as parent.
    const common::Uuid loop_a = common::Uuid::new_v4();
    // Both ids are made up front, because each of the two folders has to name the other before
    // either exists.
    const common::Uuid loop_b = common::Uuid::new_v4();
    auto unreadable = folder_at("x", std::nullopt, 3);
    const std::string phishing = "Call +1 555 0100 to restore your vault";
    // The name is plain text that was never sealed with the account's key, so it cannot be opened.
    // The folder is stored under "?" and the text from the service is not shown to the user.
    unreadable.name.assign(phishing.begin(), phishing.end());  // never sealed

    sync_protocol::SyncPullResponse page;
    // The three generations come in exactly the wrong order, grandchild first. Writing them as
    // listed would lose the parents, as these are not there yet.
    page.folders = {grandchild,
                    child,
                    parent,
                    orphan,
                    unreadable,
                    folder_at("A", loop_b, 3, loop_a),
                    folder_at("B", loop_a, 3, loop_b)};
    page.current_revision = 3;
    auto written = manager->merge_pulled_items(page);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(parent_of(parent.id), "top");
    EXPECT_EQ(parent_of(child.id), parent.id.to_string());
    EXPECT_EQ(parent_of(grandchild.id), child.id.to_string());
    // The parent is neither on the page nor in the database, so the folder goes to the top level
    // and is not lost.
    EXPECT_EQ(parent_of(orphan.id), "top");
    // The loop has to be broken, but only once: one of the two goes to the top and the other stays
    // below it. Which one is left open here.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id IN ('" + loop_a.to_string() + "', '" +
                    loop_b.to_string() + "') AND parent_id IS NULL"),
              1);
    EXPECT_EQ(name_of(unreadable.id), "?");
    EXPECT_EQ(name_of(child.id), "Child");

    // An older version, or the same one again, does not roll the folder back; a
    // deletion no newer than the stored folder is not taken either.
    page.folders = {folder_at("Old name", std::nullopt, 2, child.id),
                    folder_at("Same revision", std::nullopt, 3, grandchild.id),
                    {.id = parent.id,
                     .name = {},
                     .parent_id = {},
                     .revision = 3,
                     .updated_at = kT0,
                     .deleted = true}};
    // The stored folders are at revision 3. The page brings 2 for the child, 3 for the grandchild
    // and a deletion at 3 for the parent, and none of these is newer.
    ASSERT_TRUE(manager->merge_pulled_items(page));
    EXPECT_EQ(name_of(child.id), "Child");
    EXPECT_EQ(parent_of(child.id), parent.id.to_string());
    EXPECT_EQ(name_of(grandchild.id), "Grandchild");
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id = '" + parent.id.to_string() + "'"), 1);
    // Revision 4 is newer than 3, so name and place are both taken from the service; this version
    // names no parent, which moves the folder to the top.
    page.folders = {folder_at("Renamed", std::nullopt, 4, child.id)};
    ASSERT_TRUE(manager->merge_pulled_items(page));
    EXPECT_EQ(name_of(child.id), "Renamed");
    EXPECT_EQ(parent_of(child.id), "top");
}

TEST_F(SyncManagerTest, APushAnswerClearsAcceptedRowsRebasesLaterOnesAndStoresConflicts) {
    const auto a = put(login("a"));
    const auto b = put(login("b"));
    queue(a, at(1), 0);
    queue(b, at(2), 0);
    db([&](storage::Database& d) {
        return d.set_setting("queue_meta:" + a.id.to_string(), "|false");
    });
    // Taken before the next edit, so the list holds only what the push really carried. The answer
    // may settle these rows and no others.
    auto sent = manager->read_sync_queue().value();
    queue(a, at(3), 0);  // edited again while the push was out

    // An accepted id that was not sent rolls the whole answer back.
    const common::Uuid stranger = common::Uuid::new_v4();
    const std::vector<common::Uuid> wrong = {a.id, stranger};
    // The list also contains a valid id, and that one must not be settled either: the three queued
    // rows are still there afterwards.
    auto refused = manager->apply_push_response(wrong, {}, 8, sent, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid input: Sync accepted an item outside the request");
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 3);

    auto server_b = session.get_item(b.id).value();
    server_b.name = common::SecretString("server b");
    sync_protocol::SyncConflict rejected{
        .item_id = b.id,
        .server_item = wire(seal(server_b, &b), 6),
        .client_item = wire(b, 0),
        // The server's time in another offset and precision.
        .detected_at = common::parse_rfc3339("2024-05-01T10:15:30.5+02:00").value()};
    const std::vector<common::Uuid> accepted = {a.id};
    const std::vector<sync_protocol::SyncConflict> conflicts = {rejected};
    // The row of a that was sent is deleted. The later one from time 3 stays, and its base moves
    // from 0 to 8, because it now builds on the version the service has just accepted.
    ASSERT_TRUE(manager->apply_push_response(accepted, conflicts, 8, sent, {}));
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE item_id = '" + a.id.to_string() + "'"),
              1);
    EXPECT_EQ(
        count("SELECT base_revision FROM sync_queue WHERE item_id = '" + a.id.to_string() + "'"),
        8);
    EXPECT_EQ(
        count("SELECT server_revision FROM vault_items WHERE id = '" + a.id.to_string() + "'"), 8);
    // A row is left, so the override stays.
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'queue_meta:%'"), 1);
    // 10:15:30.5 at +02:00 is 08:15:30.5 in UTC. Times are stored in this one form, with six
    // fraction digits.
    EXPECT_EQ(text("SELECT detected_at FROM sync_conflicts"), "2024-05-01T08:15:30.500000Z");
    // The rejected change of b stays queued until its conflict is resolved.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE item_id = '" + b.id.to_string() + "'"),
              1);

    // The sent row was gone by the answer: nothing deleted, the rest rebased.
    sent = manager->read_sync_queue().value();
    exec("DELETE FROM sync_queue WHERE item_id = '" + a.id.to_string() + "'");
    // Between push and answer the sent row has been replaced by a newer edit. Its absence is no
    // error, and the new row must not be deleted in its place, only moved to base 9.
    queue(a, at(4), 0);
    ASSERT_TRUE(manager->apply_push_response(accepted, {}, 9, sent, {}));
    EXPECT_EQ(
        count("SELECT base_revision FROM sync_queue WHERE item_id = '" + a.id.to_string() + "'"),
        9);
    exec("DELETE FROM sync_queue WHERE item_id = '" + a.id.to_string() + "'");
    queue(a, at(5), 0);
    sent = manager->read_sync_queue().value();
    ASSERT_TRUE(manager->apply_push_response(accepted, {}, 10, sent, {}));
    // This time the sent row was the last one queued for a, so the folder and favourite override
    // has nothing left to apply to and goes too.
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'queue_meta:%'"), 0);
}

// What a push answer's conflicts leave: the service's side is opened first.
TEST_F(SyncManagerTest, PushAnswerConflictsAreOpenedBeforeTheyAreStored) {
    const auto same = put(login("landed, its answer lost"));
    const auto edited = put(login("edited on both"));
    queue(same, at(1), 0);
    queue(edited, at(2), 0);
    const auto sent = manager->read_sync_queue().value();
    auto other_side = session.get_item(edited.id).value();
    other_side.notes = common::SecretString("remote notes");
    // Sealed as an item with an id of its own; further down it is passed off as a version of
    // `edited`.
    const auto refused_copy = wire(seal(login("another item")), 5);

    const auto conflict_of = [&](const VaultItemRecord& local,
                                 sync_protocol::EncryptedItem server) {
        return sync_protocol::SyncConflict{.item_id = local.id,
                                           .server_item = std::move(server),
                                           .client_item = wire(local, 0),
                                           .detected_at = session.clock()->now()};
    };
    // A conflict for an item the push did not hold, or a revision out of range,
    // refuses the whole answer.
    for (const auto& wrong : {conflict_of(same, wire(seal(login("x")), 5)),
                              conflict_of(put(login("not sent")), wire(same, 5)),
                              conflict_of(same, wire(same, kMaxRevision + 1))}) {
        // The first answer speaks of one item but carries another, the second names an item stored
        // only after the queue was read, and the third goes one past the highest revision allowed.
        const std::vector<sync_protocol::SyncConflict> answer = {wrong};
        EXPECT_FALSE(manager->apply_push_response({}, answer, 3, sent, {}));
    }
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
    // The service's current revision is checked as well, even when the answer lists nothing.
    EXPECT_FALSE(manager->apply_push_response({}, {}, -1, sent, {}));

    auto refused = refused_copy;
    // The outer id now fits, but the id sealed inside is still that of the other item, so the
    // fault shows only once the copy is opened.
    refused.id = edited.id;
    refused.revision = 7;
    const std::vector<sync_protocol::SyncConflict> answer = {
        conflict_of(same, wire(same, 5)), conflict_of(edited, wire(seal(other_side, &edited), 5))};
    ASSERT_TRUE(manager->apply_push_response({}, answer, 5, sent, {}));
    // The same item as here: nothing to review, the change is settled.
    EXPECT_EQ(
        count("SELECT count(*) FROM sync_queue WHERE item_id = '" + same.id.to_string() + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 1);
    EXPECT_EQ(text("SELECT item_id FROM sync_conflicts"), edited.id.to_string());

    // A copy that does not open as the item is kept for review, as unreadable.
    const std::vector<sync_protocol::SyncConflict> junk = {conflict_of(edited, refused)};
    ASSERT_TRUE(manager->apply_push_response({}, junk, 6, sent, {}));
    // Revision 7 belongs to the copy that does not open, so it was recorded as a conflict and not
    // dropped.
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE remote_revision = 7"), 1);
}

// ---- Conflicts

// An item edited on both sides since a shared snapshot: local renamed, remote
// changed the notes; both sealed under one item key.
struct Diverged {
    // Already stored in the vault when it is returned, with revision 4 and a known service
    // revision of 3.
    VaultItemRecord local;
    // Not stored anywhere: a test passes it to conflict() or changes it first. Its revision is 6,
    // so the service is ahead of the 3 known here.
    VaultItemRecord remote;
};

class ConflictTest : public SyncManagerTest {
protected:
    Diverged diverged(std::string_view remote_notes = "remote notes") {
        vault::VaultItem base = login("base");
        base.updated_at = at(0);
        // Makes a history entry of an item as it was at that time. The item's own history is left
        // out, so that entries do not contain further histories.
        auto snapshot = [](const vault::VaultItem& item) {
            vault::VaultItem s = item;
            s.history.clear();
            return vault::HistoryEntry{vault::serialize(s), item.updated_at};
        };
        vault::VaultItem local = base;
        // Both sides start their history with the same snapshot. This shared base is what lets a
        // merge tell which side changed which member.
        local.history.push_back(snapshot(base));
        local.name = common::SecretString("local name");
        local.updated_at = at(10);
        vault::VaultItem remote = base;
        remote.history.push_back(snapshot(base));
        remote.notes = common::SecretString(remote_notes);
        remote.updated_at = at(20);
        VaultItemRecord local_row = seal(local);
        local_row.revision = 4;
        put(local_row);
        // Has to come after the row is stored, since it updates that row.
        set_server_revision(local.id, 3);
        // Sealed with the item key of the local row; under another key the pair would not be
        // eligible for automatic merging.
        VaultItemRecord remote_row = seal(remote, &local_row);
        remote_row.revision = 6;
        return {local_row, remote_row};
    }
    // Opens the stored bytes directly and not through get_item, so the result is what was sealed,
    // without what the session changes for display.
    vault::VaultItem open(const VaultItemRecord& r) {
        return vault::deserialize(session.decrypt_item_payload(r.enc_item_key, r.data)->span())
            .value();
    }
    // The item's newest history entry, read back as an item.
    vault::VaultItem newest_entry(const vault::VaultItem& item) {
        EXPECT_FALSE(item.history.empty());
        return vault::deserialize(item.history.back().data.bytes()).value();
    }
};

TEST_F(ConflictTest, OnlyTheNewestRowOfAnItemIsListedNewestFirst) {
    const auto one = diverged();
    const auto two = diverged();
    conflict(one.local.id, one.remote, 6, "2024-05-01T08:00:00.1Z");
    // As text, "00.1Z" sorts after "00.15Z", since Z is greater than 5. Listing 7 as the newest
    // therefore needs the times to be compared as times, or stored with a fixed number of digits.
    conflict(one.local.id, one.remote, 7, "2024-05-01T08:00:00.15Z");  // newer
    conflict(two.local.id, two.remote, 6, "2024-05-01T07:00:00Z");
    auto listed = manager->list_conflicts();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].item_id, one.local.id.to_string());
    EXPECT_EQ((*listed)[0].remote_revision, 7);
    EXPECT_EQ((*listed)[0].detected_at, "2024-05-01T08:00:00.150000Z");
    EXPECT_EQ((*listed)[1].item_id, two.local.id.to_string());
}

TEST_F(ConflictTest, AnAutomaticMergeWritesTheMergedItemArchivesBothSidesAndRequeues) {
    const auto d = diverged();
    queue(d.local, at(10), 3);
    // Two pending changes for one item; the merge replaces both with a single new one.
    queue(d.local, at(11), 3);
    conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z");

    auto merged = manager->auto_resolve_conflicts_inner();
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
    const auto stored = *row(d.local.id);
    EXPECT_EQ(stored.revision, 7);  // max(4, 6) + 1
    EXPECT_EQ(stored.enc_item_key, d.local.enc_item_key);
    auto item = session.get_item(d.local.id).value();
    EXPECT_EQ(item.name.view(), "local name");
    EXPECT_EQ(item.notes.view(), "remote notes");
    // The service revision moves from 3 to 6: the merged item now contains that version, so the
    // queued change is based on 6 too and is not rejected again.
    EXPECT_EQ(count("SELECT server_revision FROM vault_items"), 6);
    // Both originals are archived, the local one first, so nothing is lost if the merge is not
    // what the user wanted.
    EXPECT_EQ(text("SELECT group_concat(reason, ',') FROM (SELECT reason FROM item_versions "
                   "ORDER BY rowid)"),
              "auto_merge_local,auto_merge_remote");
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE operation = 'Upsert' AND "
                    "retry_count = 0 AND base_revision = 6"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 1);
    EXPECT_EQ(text("SELECT created_at FROM sync_queue").size(),
              std::string("2024-05-01T08:15:30.000000Z").size());
    // The index was rebuilt from the merged row.
    EXPECT_EQ(session.search("local name", 5).size(), 1u);
}

TEST_F(ConflictTest, IneligibleOrUnmergeablePairsAreLeftForTheUser) {
    // A remote deletion, a pair under different item keys, a pair without a queued
    // change, and a pair both sides edited in the same member.
    const auto deleted = diverged();
    queue(deleted.local, at(1), 3);
    conflict(deleted.local.id, deleted.remote, 6, "2024-05-01T08:00:00Z", true);

    auto other_key = diverged();
    queue(other_key.local, at(2), 3);
    // The content is the same but no key row is passed, so it gets a fresh item key. That is the
    // only thing that keeps this pair from being merged.
    const auto resealed = seal(
        vault::deserialize(
            session.decrypt_item_payload(*other_key.remote.enc_item_key, other_key.remote.data)
                ->span())
            .value());
    other_key.remote.enc_item_key = resealed.enc_item_key;
    other_key.remote.data = resealed.data;
    conflict(other_key.local.id, other_key.remote, 6, "2024-05-01T08:00:01Z");

    const auto unqueued = diverged();
    conflict(unqueued.local.id, unqueued.remote, 6, "2024-05-01T08:00:02Z");

    auto both_named = diverged();
    queue(both_named.local, at(3), 3);
    {
        auto remote_item =
            session.decrypt_item_payload(*both_named.remote.enc_item_key, both_named.remote.data);
        auto item = vault::deserialize(remote_item->span()).value();
        // The local side renamed the item as well, so both changed the same member since the
        // shared snapshot, and no rule can pick one name without losing the other.
        item.name = common::SecretString("remote name");
        both_named.remote = seal(item, &both_named.local);
    }
    conflict(both_named.local.id, both_named.remote, 6, "2024-05-01T08:00:03Z");

    auto merged = manager->auto_resolve_conflicts_inner();
    ASSERT_TRUE(merged);
    // Leaving pairs alone is not a failure: the call succeeds with 0, the four conflicts remain
    // and nothing is archived.
    EXPECT_EQ(*merged, 0u);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);
}

TEST_F(ConflictTest, AFailureBeforeTheCommitLeavesEverythingAsItWas) {
    const auto d = diverged();
    queue(d.local, at(10), 3);
    conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z");
    const auto before = *row(d.local.id);
    int calls = 0;
    // The hook stands in front of the commit, when the changes have been made inside the
    // transaction. Its error must therefore roll back rows, archive, conflicts and queue together.
    manager->set_commit_hook_for_testing([&]() -> CoreResult<void> {
        ++calls;
        return std::unexpected(CoreError::other("disk full"));
    });
    auto check_untouched = [&] {
        EXPECT_EQ(*row(d.local.id), before);
        EXPECT_EQ(count("SELECT server_revision FROM vault_items"), 3);
        EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE base_revision = 3"), 1);
    };

    auto merged = manager->auto_resolve_conflicts_inner();
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "disk full");
    check_untouched();
    for (const char* keep : {"local", "remote"}) {
        auto resolved = manager->resolve_conflict_if_unchanged(d.local.id.to_string(), keep,
                                                               std::nullopt, std::nullopt);
        ASSERT_FALSE(resolved) << keep;
        check_untouched();
    }
    // One call for the merge and one for each choice of the user, so all three paths go through
    // the same commit step.
    EXPECT_EQ(calls, 3);
}

TEST_F(ConflictTest, AFailingMergeStopsThePassAndKeepsTheMergesBeforeIt) {
    for (int n = 0; n < 5; ++n) {
        const auto d = diverged();
        queue(d.local, at(n), 3);
        conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:0" + std::to_string(n) + "Z");
    }
    int calls = 0;
    manager->set_commit_hook_for_testing([&]() -> CoreResult<void> {
        // Each merge commits on its own. The first two stay in place when the third one fails.
        if (++calls == 3) return std::unexpected(CoreError::other("disk full"));
        return {};
    });
    auto merged = manager->auto_resolve_conflicts_inner();
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "disk full");
    EXPECT_EQ(calls, 3);  // the last two were not tried
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 3);
    // Two finished merges with two archived sides each give 4, and three of the five conflicts
    // remain.
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM vault_items WHERE revision = 7"), 2);
}

TEST_F(ConflictTest, KeepingTheLocalCopyOfALegacyRowArchivesNothing) {
    const auto d = diverged();
    queue(d.local, at(10), 3);
    // The row carries no item key for the remote copy, and its data is a single byte. There is
    // nothing that could be opened, so nothing is archived, but the local choice still goes
    // through and the queue moves from 3 to 6.
    exec(
        "INSERT INTO sync_conflicts (item_id, local_data, remote_data, detected_at, "
        "remote_revision) VALUES ('" +
        d.local.id.to_string() + "', x'00', x'00', '2024-05-01T08:00:00.000000Z', 6)");
    ASSERT_TRUE(manager->resolve_conflict_if_unchanged(d.local.id.to_string(), "local",
                                                       std::nullopt, std::nullopt));
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);
    EXPECT_EQ(count("SELECT base_revision FROM sync_queue"), 6);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
}

TEST_F(ConflictTest, KeepingTheLocalCopyArchivesTheRemoteAndRebasesTheQueue) {
    const auto d = diverged();
    queue(d.local, at(10), 3);
    conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z");
    // An older conflict for the same item. The user decides on the newest one, and both must be
    // gone afterwards, or the older would come up again.
    conflict(d.local.id, d.remote, 6, "2024-05-01T07:00:00Z");
    const auto expected_local = storage::sync_time_text(d.local.updated_at);

    // The last two arguments say what the user was looking at: when the conflict was detected and
    // when the local item last changed. Both match here, so the resolution goes ahead.
    ASSERT_TRUE(manager->resolve_conflict_if_unchanged(
        d.local.id.to_string(), "local", "2024-05-01T08:00:00.000000Z", expected_local));
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
    const auto kept = open(*row(d.local.id));
    EXPECT_EQ(kept.name.view(), "local name");
    EXPECT_EQ(row(d.local.id)->enc_item_key, d.local.enc_item_key);
    EXPECT_EQ(count("SELECT server_revision FROM vault_items"), 6);
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE base_revision <> 6"), 0);
    EXPECT_EQ(text("SELECT reason FROM item_versions"), "conflict_keep_local_remote");
    // The archived copy records the service revision it came from, 6.
    EXPECT_EQ(count("SELECT source_revision FROM item_versions"), 6);
}

TEST_F(ConflictTest, UsingTheRemoteCopyWritesItAndDropsTheLocalChanges) {
    const auto d = diverged();
    queue(d.local, at(10), 3);
    db([&](storage::Database& db) {
        return db.set_setting("queue_meta:" + d.local.id.to_string(), "|true");
    });
    // The remote copy is a deletion: the item lands in the trash.
    conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z", true);
    ASSERT_TRUE(manager->resolve_conflict_if_unchanged(d.local.id.to_string(), "remote",
                                                       std::nullopt, std::nullopt));
    const auto stored = *row(d.local.id);
    EXPECT_TRUE(stored.deleted);
    // A deletion is taken over with its data unchanged. It is not sealed anew, because no entry is
    // added to its history.
    EXPECT_EQ(stored.data, d.remote.data);
    EXPECT_EQ(stored.revision, 6);
    // The queued local change would push the copy the user has just rejected, so it goes together
    // with its override.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'queue_meta:%'"), 0);
    EXPECT_EQ(text("SELECT reason FROM item_versions"), "conflict_use_remote");
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
}

// The remote copy sits in a folder deleted since the conflict was recorded, and the
// service stated a time for its deletion: the item goes to the trash, shown at the top
// level (its row names the folder as its sealed copy does), from now.
TEST_F(ConflictTest, TakingTheRemoteCopyNeverRevivesADeletedFolderOrAStatedDeletionTime) {
    const auto d = diverged();
    queue(d.local, at(10), 3);
    const auto gone = folder("Gone");
    create(gone);
    VaultItemRecord remote = d.remote;
    {
        auto item = vault::deserialize(
                        session.decrypt_item_payload(*remote.enc_item_key, remote.data)->span())
                        .value();
        item.folder_id = gone.id;
        remote = seal(item, &d.local);
    }
    // Set after sealing, because seal() takes the time from the item.
    remote.updated_at = common::parse_rfc3339("2000-01-01T00:00:00Z").value();
    conflict(d.local.id, remote, 6, "2024-05-01T08:00:00Z", true);
    // Deleting the folder also clears it from the recorded conflict, as the next check shows. The
    // sealed copy cannot be changed that way and still names the folder.
    db([&](storage::Database& db) { return db.delete_folder(gone.id); });
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE remote_folder_id IS NULL"), 1);

    const common::Timestamp before = session.clock()->now();
    ASSERT_TRUE(manager->resolve_conflict_if_unchanged(d.local.id.to_string(), "remote",
                                                       std::nullopt, std::nullopt));
    const auto stored = *row(d.local.id);
    EXPECT_TRUE(stored.deleted);
    // The two reads differ on purpose: the row keeps the folder id that is sealed inside, while
    // get_item leaves out a folder that no longer exists.
    EXPECT_EQ(stored.folder_id, gone.id);
    EXPECT_FALSE(session.get_item(d.local.id).value().folder_id);
    // The time must be that of the resolution and not the one from 2000 that the service stated.
    EXPECT_GE(stored.updated_at, before);
}

// Kept as a conflict without a queued change (a version the service brought back
// after this device had replaced it): keeping the local copy must push it again.
TEST_F(ConflictTest, KeepingTheLocalCopyOfAConflictWithoutQueuedChangeQueuesIt) {
    const auto d = diverged();
    conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z");
    ASSERT_TRUE(manager->resolve_conflict_if_unchanged(d.local.id.to_string(), "local",
                                                       std::nullopt, std::nullopt));
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE operation = 'Upsert' AND "
                    "base_revision = 6"),
              1);
    EXPECT_EQ(open(*row(d.local.id)).name.view(), "local name");
    // The side that was not kept is still reachable as the newest entry of the item's history.
    EXPECT_EQ(newest_entry(open(*row(d.local.id))).notes.view(), "remote notes");
}

// Whichever side the user keeps, the other becomes the newest entry of the item's
// history (the oldest dropped past 30), and the rewritten item is queued for the
// other devices; a deletion or a side equal to the kept one adds nothing.
TEST_F(ConflictTest, TheSideNotKeptGoesIntoTheItemsHistoryAndIsQueued) {
    struct Case {
        const char* keep;
        bool remote_deleted;
        bool same_sides;
        bool full_history;
        bool adds_entry;
    };
    // The last two cases add nothing: the first of them has a deletion as the other side, the
    // second has two sides that are equal.
    const Case cases[] = {
        {"local", false, false, false, true}, {"remote", false, false, false, true},
        {"local", false, false, true, true},  {"remote", false, false, true, true},
        {"local", true, false, false, false}, {"remote", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keep) + (c.remote_deleted ? " deleted" : "") +
                     (c.same_sides ? " same" : "") + (c.full_history ? " full" : ""));
        const bool keep_local = std::string_view(c.keep) == "local";
        auto d = diverged();
        if (c.full_history || c.same_sides) {
            auto local = open(d.local);
            auto remote = open(d.remote);
            if (c.same_sides) {
                remote = local;
                // Only the time differs now, and that alone must not count as a difference between
                // the two sides.
                remote.updated_at = at(30);
            }
            for (auto* item : {&local, &remote}) {
                while (c.full_history && item->history.size() < 30) {
                    // Copies of the oldest entry are put in at the front until there are 30, so
                    // the newest entry stays at the end.
                    item->history.insert(item->history.begin(), item->history.front());
                }
            }
            // seal() gives each row revision 1, so the revision from diverged() is saved and put
            // back.
            const auto revision = d.local.revision;
            d.local = seal(local, &d.local);
            d.local.revision = revision;
            put(d.local);
            // Sealed again with the key of the local row. The revision of this row does not
            // matter, since the conflict below is recorded with 6.
            d.remote = seal(remote, &d.local);
        }
        const auto local_before = open(d.local);
        const auto remote_before = open(d.remote);
        const auto& kept_before = keep_local ? local_before : remote_before;
        const auto& dropped = keep_local ? remote_before : local_before;
        queue(d.local, at(10), 3);
        conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z", c.remote_deleted);

        ASSERT_TRUE(manager->resolve_conflict_if_unchanged(d.local.id.to_string(), c.keep,
                                                           std::nullopt, std::nullopt));
        const auto stored = *row(d.local.id);
        const auto kept = open(stored);
        EXPECT_EQ(kept.name.view(), kept_before.name.view());
        EXPECT_EQ(kept.notes.view(), kept_before.notes.view());
        // The search finds the item by the kept side's name only.
        const auto found = [&](std::string_view name) {
            // The cases share one vault and leave items with equal names behind, so hits are
            // looked up by id and the limit is high enough to hold them.
            const auto results = session.search(name, 100);
            return std::any_of(results.begin(), results.end(),
                               [&](const auto& r) { return r.id == d.local.id; });
        };
        EXPECT_TRUE(found(kept_before.name.view()));
        if (kept_before.name.view() != dropped.name.view()) {
            EXPECT_FALSE(found(dropped.name.view()));
        }
        if (!c.adds_entry) {
            // The kept side has the history it had before, with no entry for the other side.
            EXPECT_EQ(kept.history.size(), kept_before.history.size());
            continue;
        }
        // One entry before becomes two; a full history of 30 stays at 30.
        ASSERT_EQ(kept.history.size(), std::min<std::size_t>(kept_before.history.size() + 1, 30));
        // The older entries are the kept side's own, in order, the oldest gone when full.
        for (std::size_t i = 0; i + 1 < kept.history.size(); ++i) {
            // Finds where entry i came from. With 1 entry growing to 2 the shift is 0, so
            // positions match. With 30 staying at 30 the shift is 1: entry 0 is the former entry
            // 1, and the oldest is gone.
            const std::size_t from = kept_before.history.size() + 1 - kept.history.size() + i;
            EXPECT_EQ(kept.history[i].data.view(), kept_before.history[from].data.view());
        }
        const auto entry = newest_entry(kept);
        EXPECT_EQ(entry.id, d.local.id);
        EXPECT_EQ(entry.name.view(), dropped.name.view());
        EXPECT_EQ(entry.notes.view(), dropped.notes.view());
        // The dropped side is stored without its own history; otherwise each resolution would nest
        // one history inside another.
        EXPECT_TRUE(entry.history.empty());
        EXPECT_EQ(kept.history.back().timestamp, dropped.updated_at);
        // The newest queued row of the item is the rewritten one, on the service's revision.
        EXPECT_EQ(text("SELECT lower(hex(data)) FROM sync_queue WHERE item_id = '" +
                       d.local.id.to_string() + "' ORDER BY rowid DESC LIMIT 1"),
                  common::hex_encode(stored.data));
        EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE base_revision <> 6"), 0);
    }
}

TEST_F(ConflictTest, SidesThatAreTheSameOrAServiceCopyThatDoesNotOpenNeedNoReview) {
    // The same item on both sides (a push that landed, its answer lost), as older
    // versions stored it.
    const auto same = diverged();
    queue(same.local, at(1), 3);
    {
        auto item = session.get_item(same.local.id).value();
        // Sealing the same item again gives other bytes, so the two sides can be found equal only
        // by opening them and comparing the items.
        conflict(same.local.id, seal(item, &same.local), 6, "2024-05-01T08:00:00Z");
    }
    // A service copy that does not open as this item: the local change goes over it.
    const auto junk = diverged();
    queue(junk.local, at(2), 3);
    VaultItemRecord foreign = junk.remote;
    // Data and key fit together and open without error, but as a different item than the one the
    // conflict names.
    foreign.data = same.local.data;  // another item's sealed data
    foreign.enc_item_key = same.local.enc_item_key;
    conflict(junk.local.id, foreign, 8, "2024-05-01T08:00:01Z");

    auto merged = manager->auto_resolve_conflicts_inner();
    ASSERT_TRUE(merged) << merged.error().message();
    // Neither conflict was merged, so the number is 0, yet both are settled.
    EXPECT_EQ(*merged, 0u);
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 0);
    // The service already has this change, so the queued row is dropped and the known service
    // revision moves from 3 to 6.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE item_id = '" +
                    same.local.id.to_string() + "'"),
              0);
    EXPECT_EQ(count("SELECT server_revision FROM vault_items WHERE id = '" +
                    same.local.id.to_string() + "'"),
              6);
    // The local change stays queued with its base moved from 3 to 8, so that the next push
    // replaces the unreadable copy.
    EXPECT_EQ(count("SELECT base_revision FROM sync_queue WHERE item_id = '" +
                    junk.local.id.to_string() + "'"),
              8);
    EXPECT_EQ(*row(junk.local.id), junk.local);
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);
}

TEST_F(ConflictTest, ResolutionRefusesStaleExpectationsARunningSyncAndUnknownChoices) {
    const auto d = diverged();
    const std::string id = d.local.id.to_string();
    queue(d.local, at(10), 3);
    conflict(d.local.id, d.remote, 6, "2024-05-01T08:00:00Z");

    {
        // Holds the lock a running sync would hold. The resolution has to refuse at once; waiting
        // for it would block this very thread for good.
        auto held = manager->sync_mutex().try_lock();
        ASSERT_TRUE(held);
        auto refused =
            manager->resolve_conflict_if_unchanged(id, "remote", std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(refused.error().message(),
                  "Invalid input: Cloud sync is in progress. Retry conflict resolution when it "
                  "finishes.");
    }
    struct Case {
        const char* keep;
        std::optional<std::string_view> detected;
        std::optional<std::string_view> local_updated;
        std::string message;
    };
    // The first case expects a conflict one second older than the one stored, the second expects
    // another change time of the local item, and the third shows that the choice is compared with
    // exact letter case.
    const Case cases[] = {
        {"remote", "2024-05-01T07:59:59.000000Z", std::nullopt, "Sync conflict: item " + id},
        {"remote", std::nullopt, "2024-05-01T00:00:00.000000Z", "Sync conflict: item " + id},
        {"Local", std::nullopt, std::nullopt,
         "invalid conflict resolution 'Local' (expected 'local' or 'remote')"},
    };
    for (const Case& c : cases) {
        auto refused =
            manager->resolve_conflict_if_unchanged(id, c.keep, c.detected, c.local_updated);
        ASSERT_FALSE(refused) << c.keep;
        EXPECT_EQ(refused.error().message(), c.message);
    }
    EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts"), 1);
    // The same instant written in another form matches.
    ASSERT_TRUE(manager->resolve_conflict_if_unchanged(id, "local", "2024-05-01T10:00:00+02:00",
                                                       std::nullopt));
    // Gone now: expecting it is a conflict, not expecting it is a no-op.
    auto gone =
        manager->resolve_conflict_if_unchanged(id, "remote", "2024-05-01T08:00:00Z", std::nullopt);
    // The caller named a conflict that has been settled since, so it learns that its view is out
    // of date.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), CoreError::Kind::SyncConflict);
    // With no conflict left the choice is not even looked at, which is why an unknown word passes
    // here although "Local" was refused above.
    EXPECT_TRUE(manager->resolve_conflict_if_unchanged(id, "anything", std::nullopt, std::nullopt));
    EXPECT_EQ(manager->resolve_conflict_if_unchanged("nope", "local", std::nullopt, std::nullopt)
                  .error()
                  .kind(),
              CoreError::Kind::InvalidInput);
}

TEST_F(ConflictTest, EveryOperationNeedsAnUnlockedVault) {
    session.lock();
    EXPECT_EQ(manager->list_conflicts().error().message(), "Not unlocked");
    EXPECT_EQ(manager->read_sync_queue().error().message(), "Not unlocked");
    EXPECT_EQ(manager->count_pending_changes().error().message(), "Not unlocked");
    // status() returns a plain value and cannot report the locked vault as an error, so it shows 0
    // pending changes.
    EXPECT_EQ(manager->status().pending_changes, 0u);
}

}  // namespace sync_manager_test
}  // namespace
}  // namespace corvane::core::sync
