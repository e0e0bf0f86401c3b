/*
 * Imports batches of folders and items into an unlocked vault and checks how entries are matched
 * to what the vault holds, what is written and what must stay untouched. A typical test seeds rows
 * through the session or the fixture, builds the incoming batch from them, and then calls a
 * preview or an import. It compares the returned counts with the database and the in-memory index,
 * which have to agree after success and stay unchanged after failure. Rows, counts and index ids
 * used for comparison are therefore read before the import runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/log.hpp"
#include "core/session/import.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "core/tests/unlocked_vault_fixture.hpp"

namespace corvane::core::session {
namespace {
namespace import_test {

using testing::login;

// The helpers read the database directly, so a wrong write shows up even when the import's own
// report looks right.
class ImportTest : public testing::UnlockedVaultTest {
protected:
    // These settings rows remember a match between differing ids: the key ends in the incoming id
    // and the value is the id in the vault. Returning a sorted map lets a test compare the whole
    // set without depending on row order.
    std::map<std::string, std::string> import_map() {
        const auto rows =
            db([](storage::Database& d) { return d.list_settings_with_prefix("import-map:"); });
        return {rows.begin(), rows.end()};
    }
    // Everything an apply could have written, to show that a failed one wrote nothing.
    std::vector<std::int64_t> table_counts() {
        // The queries have no filter, so tombstones count too. An update in place leaves these
        // numbers as they were, which is why tests about existing content compare row() as well.
        return {count("SELECT COUNT(*) FROM vault_items"), count("SELECT COUNT(*) FROM folders"),
                count("SELECT COUNT(*) FROM item_versions"),
                count("SELECT COUNT(*) FROM sync_queue"), count("SELECT COUNT(*) FROM settings")};
    }
    std::optional<std::pair<storage::FolderRecord, bool>> folder_state(const common::Uuid& id) {
        // The list includes deleted folders; the bool is true for a tombstone. An empty result
        // therefore means that there is no row at all, which a failed import must be told apart
        // from.
        for (auto& state : db([](storage::Database& d) { return d.list_all_folder_states(); })) {
            if (state.first.id == id) return state;
        }
        return std::nullopt;
    }
    // Returns the item as the vault reads it back, not as the caller built it, so that copies made
    // from it start from the stored content and change time.
    vault::VaultItem saved(vault::VaultItem item) {
        EXPECT_TRUE(session.save_item(item));
        return session.get_item(item.id).value();
    }
    // The same content under a new id, as another export of it would carry.
    static vault::VaultItem same_content(const vault::VaultItem& item) {
        auto copy = item;
        copy.id = common::Uuid::new_v4();
        // The copy carries content alone, so a match found for it cannot rest on shared history.
        copy.history.clear();
        return copy;
    }
};

TEST_F(ImportTest, MixedBatchPreviewsAndAppliesInOneTransaction) {
    const auto work = folder("Work");
    const auto old = folder("Old");
    create(work);
    create_tombstone(old);
    const auto a = saved(login("Alpha"));
    auto router_item = login("Router", "http://192.168.1.1");
    router_item.folder_id = work.id;
    const auto router = saved(router_item);
    const auto trashed = saved(login("Trashed"));
    ASSERT_TRUE(session.delete_item(trashed.id));
    // Taken after the last change to Alpha and before the import, so the later comparison covers
    // the whole row, including its revision and change time.
    const auto a_row = row(a.id);

    const auto work_in = folder("Work");  // another id, same name and place
    // Matched to the tombstone by id, although its name differs.
    auto old_in = folder("Old renamed");
    old_in.id = old.id;
    const auto fresh_in = folder("Fresh");
    auto router_in = same_content(router);
    // The item names the incoming folder id, not the stored one. The folder has to be mapped to
    // the vault's "Work" before the two items are compared; otherwise this unchanged item would
    // count as a hierarchy mismatch.
    router_in.folder_id = work_in.id;
    auto n1 = login("New one");
    n1.folder_id = fresh_in.id;
    // New in itself, but its folder is a tombstone. With restoring switched off it is counted as
    // deleted and not written, rather than being moved to the top level.
    auto n2 = login("Into the tombstone");
    n2.folder_id = old_in.id;
    auto trashed_in = login("Trashed, imported again");
    trashed_in.id = trashed.id;
    // Equal to Alpha, but Alpha is claimed by its own id first: a copy is made.
    const auto alpha_again = same_content(a);
    const std::vector<storage::FolderRecord> folders = {work_in, old_in, fresh_in};
    const std::vector<vault::VaultItem> items = {a, router_in, trashed_in, n1, n2, alpha_again};

    // Six items: `a` and `router_in` exist, `trashed_in` and `n2` count as deleted, `n1` and
    // `alpha_again` are new. Three folders: `work_in` exists, `old_in` is deleted, `fresh_in` is
    // new.
    const ImportPreview expected{.new_items = 2,
                                 .existing_items = 2,
                                 .deleted_items = 2,
                                 .hierarchy_mismatches = 0,
                                 .new_collections = 1,
                                 .existing_collections = 1,
                                 .deleted_collections = 1};
    EXPECT_EQ(session.preview_import(folders, items).value(), expected);
    // The prepared plan shows what the counts cannot: which vault id each entry was given. Its
    // entries are in input order, so index 1 is the router and index 4 is `n2`.
    const auto prepared = db([&](storage::Database& d) {
        return session.prepare_import_with_db(d, folders, items, false, false);
    });
    // An assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(prepared.items.size(), 6u);
    EXPECT_EQ(prepared.items[1].first.id, router.id);
    EXPECT_EQ(prepared.items[1].first.folder_id, work.id);
    EXPECT_EQ(prepared.items[4].second, ImportEntityState::Deleted);
    EXPECT_EQ(prepared.folders[0].first.id, work.id);

    const auto before = index_ids();
    common::LogCapture log;
    const auto outcome =
        session.batch_import_with_options_and_alignment(folders, items, false, false);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, (ImportOutcome{.new_items = 2,
                                       .restored_items = 0,
                                       .existing_items = 2,
                                       .deleted_items = 2,
                                       .realigned_items = 0,
                                       .new_collections = 1,
                                       .restored_collections = 0,
                                       .existing_collections = 1,
                                       .deleted_collections = 1}));
    // The line counts writes, not input: the folder is `fresh_in`, the two items are `n1` and
    // `alpha_again`, and the two preserved ones are `a` and the router.
    EXPECT_TRUE(
        log.contains(common::LogLevel::Info,
                     "Batch import wrote 1 folders and 2 items (2 existing items preserved)"));

    EXPECT_EQ(row(a.id), a_row);  // existing content is never rewritten
    EXPECT_TRUE(row(trashed.id)->deleted);
    // The trashed row also keeps its old content; the name "Trashed, imported again" was not taken
    // over.
    EXPECT_EQ(session.get_item(trashed.id)->name.view(), "Trashed");
    EXPECT_FALSE(row(n2.id));
    EXPECT_TRUE(folder_state(old.id)->second);  // still a tombstone
    EXPECT_EQ(row(n1.id)->folder_id, fresh_in.id);
    EXPECT_EQ(row(n1.id)->revision, 1);
    EXPECT_TRUE(row(alpha_again.id));
    // A map row is written where an entry matched something under another id. `a` and `old_in`
    // matched by their own ids, and the new entries keep theirs, so exactly two rows are expected.
    EXPECT_EQ(import_map(),
              (std::map<std::string, std::string>{
                  {"import-map:1password:folder:" + work_in.id.to_string(), work.id.to_string()},
                  {"import-map:1password:item:" + router_in.id.to_string(), router.id.to_string()},
              }));
    auto ids = index_ids();
    // The index grows by the two new items; the skipped and the existing ones add nothing.
    EXPECT_EQ(ids.size(), before.size() + 2);
    EXPECT_NE(std::find(ids.begin(), ids.end(), n1.id), ids.end());
    // Listed with the row's change time, as after an unlock.
    EXPECT_EQ(session.list_items().front().updated_at, row(n1.id)->updated_at);

    // The same source again, the router changed meanwhile: found through the map.
    auto items_again = items;
    // With other notes the router no longer equals the stored item, so a content match is ruled
    // out and the map row from the first import has to lead to it.
    items_again[1].notes = "firmware 2.1";
    // The first import turned new entries into existing ones: `n1` and `alpha_again` are now found
    // by id beside `a` and the router, which makes four. `fresh_in` joins `work_in` as an existing
    // folder. The two deleted items and the tombstone are counted as before.
    EXPECT_EQ(session.preview_import(folders, items_again).value(),
              (ImportPreview{.new_items = 0,
                             .existing_items = 4,
                             .deleted_items = 2,
                             .hierarchy_mismatches = 0,
                             .new_collections = 0,
                             .existing_collections = 2,
                             .deleted_collections = 1}));
}

TEST_F(ImportTest, FailureHalfWayAppliesNothing) {
    const auto existing = saved(login("Existing"));
    const auto new_folder = folder("Imported");
    auto first = login("First");
    first.folder_id = new_folder.id;
    const auto second = login("Second");
    const auto third = login("Third");
    // Matched by content: its map row would be written with the rest.
    const auto again = same_content(existing);
    // The trigger refuses the queue row of the last item alone. In SQLite, RAISE(ABORT) undoes the
    // current statement but leaves an open transaction with its earlier changes, so the import
    // itself has to roll back what it wrote before the failure.
    exec("CREATE TRIGGER fail_import BEFORE INSERT ON sync_queue WHEN NEW.item_id = '" +
         third.id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

    const auto counts = table_counts();
    const auto before = index_ids();
    const std::vector<storage::FolderRecord> folders = {new_folder};
    const std::vector<vault::VaultItem> items = {again, first, second, third};
    // Both options are on, so the failure is tested with restoring and realigning allowed.
    const auto outcome =
        session.batch_import_with_options_and_alignment(folders, items, true, true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::Other);
    // The database's own text must survive in the error, so that the cause can be found.
    EXPECT_NE(outcome.error().message().find("injected failure"), std::string::npos);
    // The counts include settings, so the map row for `again` is covered along with folders,
    // items, versions and queue entries.
    EXPECT_EQ(table_counts(), counts);
    // The index lives outside the transaction and is not rolled back with it. It must not list
    // items of a batch that failed.
    EXPECT_EQ(index_ids(), before);
    EXPECT_FALSE(row(first.id));
    EXPECT_FALSE(folder_state(new_folder.id));

    // The same batch once the fault is gone lands whole.
    exec("DROP TRIGGER fail_import");
    ASSERT_TRUE(session.batch_import(folders, items));
    EXPECT_TRUE(row(third.id));
    // One row, for `again`; the other three items were new and kept their own ids.
    EXPECT_EQ(import_map().size(), 1u);
}

TEST_F(ImportTest, AnItemTheBackupCheckCouldNotReadIsNeverWritten) {
    // The entry's text is valid JSON, but an array instead of an item object, so it can be stored
    // and yet not be read back as an earlier version.
    auto bad = login("Broken history");
    bad.history.push_back(vault::HistoryEntry{.data = common::SecretString("[1, 2]"),
                                              .timestamp = {1'600'000'000, 0}});
    const std::vector<vault::VaultItem> items = {login("Fine"), bad};
    const auto counts = table_counts();
    const auto written = session.batch_save_copies(items);
    ASSERT_FALSE(written);
    // Just the beginning is compared, because what follows is the reader's own description of the
    // problem. One bad history entry stops the whole batch, including the item "Fine".
    EXPECT_TRUE(written.error().message().starts_with(
        "An imported item would not read back; nothing was imported: history version 1: "))
        << written.error().message();
    EXPECT_EQ(table_counts(), counts);

    // With the entry left out, as the importers leave it, the batch lands and the vault
    // still reads whole for a backup.
    EXPECT_EQ(drop_unreadable_history(bad), 1u);
    EXPECT_TRUE(bad.history.empty());
    ASSERT_EQ(session.batch_save_copies(std::vector<vault::VaultItem>{login("Fine"), bad}), 2u);
}

TEST_F(ImportTest, HierarchyMismatchesMoveOnlyWithTheirOptions) {
    enum class Target { LiveFolder, Tombstone, TopLevel };
    // A tombstone target needs both options: restoring brings the folder back and aligning permits
    // the move. A live folder or the top level needs aligning alone. So "tombstone, align only"
    // leaves the item where it was, while "to top level, align" moves it.
    const struct {
        const char* what;
        Target target;
        bool restore_deleted;
        bool align_hierarchy;
        bool moved;
    } cases[] = {
        {"live folder, no option", Target::LiveFolder, false, false, false},
        {"live folder, align", Target::LiveFolder, false, true, true},
        {"tombstone, align only", Target::Tombstone, false, true, false},
        {"tombstone, restore only", Target::Tombstone, true, false, false},
        {"tombstone, both", Target::Tombstone, true, true, true},
        {"to top level, align", Target::TopLevel, false, true, true},
        {"to top level, no option", Target::TopLevel, false, false, false},
    };
    // The cases share one vault, where names repeat from pass to pass. The ids are new in each
    // pass, and all checks go by id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto from = folder("From");
        const auto to = folder("To");
        create(from);
        c.target == Target::Tombstone ? create_tombstone(to) : create(to);
        auto existing = login("Moved");
        existing.folder_id = from.id;
        existing = saved(existing);
        const auto stored_row = row(existing.id);

        auto incoming = existing;
        incoming.name = "Renamed by the other manager";  // matched by id; content is kept
        // The type is spelled out because nullopt and a plain id have no common type for the
        // conditional operator.
        incoming.folder_id =
            c.target == Target::TopLevel ? std::nullopt : std::optional<common::Uuid>(to.id);
        std::vector<storage::FolderRecord> folders;
        // An item at the top level names no folder, so the batch carries none either.
        if (c.target != Target::TopLevel) folders.push_back(to);
        const std::vector<vault::VaultItem> items = {incoming};

        // The preview takes no options, so it reports the mismatch even where the import will
        // leave the item in place.
        EXPECT_EQ(session.preview_import(folders, items)->hierarchy_mismatches, 1u);
        const auto outcome = session.batch_import_with_options_and_alignment(
            folders, items, c.restore_deleted, c.align_hierarchy);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->existing_items, 1u);
        // A moved item is counted as existing and as realigned, so the two numbers must not be
        // added up.
        EXPECT_EQ(outcome->realigned_items, c.moved ? 1u : 0u);
        const auto after = session.get_item(existing.id).value();
        EXPECT_EQ(after.name.view(), "Moved");
        if (c.moved) {
            EXPECT_EQ(after.folder_id, incoming.folder_id);
            // A move is a real write: one more revision, and the replaced row archived under its
            // own reason. The name still comes from the vault, so just the folder is taken from
            // the import.
            EXPECT_EQ(row(existing.id)->revision, stored_row->revision + 1);
            // Versions from earlier passes are still in the table. The newest comes first, and the
            // item id confirms that it belongs to this pass.
            EXPECT_EQ(versions().front().reason, "import_hierarchy_realign");
            EXPECT_EQ(versions().front().item_id, existing.id);
        } else {
            EXPECT_EQ(row(existing.id), stored_row);
        }
        if (c.target == Target::Tombstone) {
            // Restoring the folder does not depend on aligning: in "tombstone, restore only" the
            // folder comes back although the item stays in "From".
            EXPECT_EQ(folder_state(to.id)->second, !c.restore_deleted);
        }
    }
}

TEST_F(ImportTest, RestoreDeletedRevivesFoldersAndTrashedItems) {
    const auto old = folder("Old");
    create_tombstone(old);
    const auto trashed = saved(login("Trashed"));
    ASSERT_TRUE(session.delete_item(trashed.id));
    auto revived = login("Trashed, as imported");
    revived.id = trashed.id;
    auto inside = login("Inside");
    inside.folder_id = old.id;
    const std::vector<storage::FolderRecord> folders = {old};
    const std::vector<vault::VaultItem> items = {revived, inside};

    const auto outcome =
        session.batch_import_with_options_and_alignment(folders, items, true, false);
    ASSERT_TRUE(outcome) << outcome.error().message();
    // Two, although `inside` had no row before: an item whose folder was a tombstone is counted as
    // restored rather than new.
    EXPECT_EQ(outcome->restored_items, 2u);
    EXPECT_EQ(outcome->restored_collections, 1u);
    EXPECT_FALSE(folder_state(old.id)->second);
    EXPECT_FALSE(row(trashed.id)->deleted);
    // Unlike a live match, a trashed item takes the imported content when it is restored. The
    // replaced row is archived with the reason checked next.
    EXPECT_EQ(session.get_item(trashed.id)->name.view(), "Trashed, as imported");
    EXPECT_EQ(versions().front().reason, "import_restore");
    EXPECT_EQ(row(inside.id)->folder_id, old.id);
    // Deleting took the item out of the index, so the import has to put it back there as well as
    // clear the row's deleted mark.
    const auto ids = index_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), trashed.id), ids.end());
}

TEST_F(ImportTest, UnreadableMatchStopsTheImport) {
    const auto broken = saved(login("Broken"));
    break_row(broken.id);
    const std::string stop =
        "Invalid input: An existing matching item could not be read. Import stopped without "
        "replacing it.";
    const auto counts = table_counts();

    // The id says that this is the same item, but the stored content cannot be compared. Treating
    // it as new or as existing would both be a guess, so preview and import stop alike.
    auto same_id = login("Same id");
    same_id.id = broken.id;
    EXPECT_EQ(session.preview_import({}, std::vector{same_id}).error().message(), stop);
    EXPECT_EQ(session.batch_import({}, std::vector{same_id}).error().message(), stop);

    // Named through the map.
    const auto mapped = login("Mapped");
    // The map row is set by hand because `mapped` has no row of its own and differs from the
    // broken item in name; the map is the one way to reach it.
    db([&](storage::Database& d) {
        return d.set_setting("import-map:1password:item:" + mapped.id.to_string(),
                             broken.id.to_string());
    });
    EXPECT_EQ(session.batch_import({}, std::vector{login("New"), mapped}).error().message(), stop);
    // Just the item count is compared, because the map row set above has already raised the
    // settings count. It also shows that "New", which comes earlier in the batch, was not written.
    EXPECT_EQ(table_counts()[0], counts[0]);

    // Equal only in content would be: unmatched, a new item.
    common::LogCapture log;
    // Without an id or a map row pointing at it, the broken row merely drops out of the content
    // comparison. The import goes on, and a warning names the skipped item.
    EXPECT_EQ(session.preview_import({}, std::vector{login("Broken")})->new_items, 1u);
    EXPECT_TRUE(
        log.contains(common::LogLevel::Warn, "Cannot inspect item " + broken.id.to_string() +
                                                 " during import preview: Decryption failed"));
}

TEST_F(ImportTest, ContentMatchingNeedsExactlyOneEqualItem) {
    // Two equal items: neither is chosen.
    const auto twin = saved(login("Twin"));
    // With two equal candidates, choosing one would tie the incoming id to an arbitrary item, so
    // the entry is treated as new.
    saved(same_content(twin));
    // An importer that dropped a shown check-box field still matches.
    auto with_toggle = login("Toggle");
    vault::Section extra = vault::Section::create("extra", "");
    extra.add_field(vault::Field::text("f", "Login Field 3", " On "));
    with_toggle.sections.push_back(extra);
    const auto toggle = saved(with_toggle);
    auto toggle_in = same_content(toggle);
    toggle_in.sections.pop_back();
    // A hidden one does not.
    auto with_hidden = login("Hidden toggle");
    vault::Section hidden = vault::Section::create("extra", "");
    // Same label and a switch-like value, but a password field is hidden. It still counts as
    // content, so leaving it out makes the items differ.
    hidden.add_field(vault::Field::password("f", "Login Field 3", "on"));
    with_hidden.sections.push_back(hidden);
    auto hidden_in = same_content(saved(with_hidden));
    hidden_in.sections.pop_back();
    // A folder name in another letter case is another folder.
    const auto work = folder("Work");
    create(work);

    const std::vector<storage::FolderRecord> folders = {folder("work")};
    const std::vector<vault::VaultItem> items = {same_content(twin), toggle_in, hidden_in};
    const auto prepared = db([&](storage::Database& d) {
        return session.prepare_import_with_db(d, folders, items, false, false);
    });
    EXPECT_EQ(prepared.folders[0].second, ImportEntityState::New);
    EXPECT_EQ(prepared.items[0].second, ImportEntityState::New);
    EXPECT_EQ(prepared.items[1].second, ImportEntityState::Existing);
    EXPECT_EQ(prepared.items[1].first.id, toggle.id);
    EXPECT_EQ(prepared.items[2].second, ImportEntityState::New);
    // One map row, for the toggle item: the other two entries found no match and will be stored
    // under their own ids.
    ASSERT_EQ(prepared.settings.size(), 1u);
    EXPECT_EQ(prepared.settings[0].first, "import-map:1password:item:" + toggle_in.id.to_string());

    // Applied, the map row lets the next import find it by the map.
    ASSERT_TRUE(session.batch_import(folders, items));
    EXPECT_EQ(import_map().size(), 1u);
}

TEST_F(ImportTest, NormalizedSectionsDropOnlyShownLoginFieldToggles) {
    // A field is dropped when it is shown, its label is "Login Field " with a number, and its
    // value is a switch word once trimmed, in any letter case. So "Login Field +12" with "TRUE"
    // goes, while "Login Field -3" with "on" stays.
    const struct {
        const char* label;
        const char* value;
        bool hidden;
        bool dropped;
    } cases[] = {
        {"Login Field 3", "on", false, true},
        {"Login Field 3", " On ", false, true},
        {"Login Field +12", "TRUE", false, true},
        {"Login Field 007", "0", false, true},
        {"Login Field 3", "\u00a0yes\u2003", false, true},  // Unicode white space
        {"Login Field 3", "on", true, false},
        {"Login Field -3", "on", false, false},
        {"Login Field 3a", "on", false, false},
        {"Login Field ", "on", false, false},
        {"Login Field 99999999999999999999", "on", false, false},  // beyond 64 bits
        {"Login Field 3", "", false, false},
        {"Login Field 3", "maybe", false, false},
        {"login field 3", "on", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " = '" + c.value + "'");
        auto item = login("x");
        vault::Section section = vault::Section::create("s", "");
        vault::Field field = vault::Field::text("f", c.label, c.value);
        field.hidden = c.hidden;
        section.add_field(field);
        item.sections.push_back(section);
        auto without = item;
        without.sections.pop_back();  // the section with nothing left goes too
        const auto normalized = normalized_import_sections(item);
        ASSERT_TRUE(normalized);
        // Both sides are normalized, so whatever else happens to the login's own sections happens
        // twice. Equal results mean that the added field left no trace.
        EXPECT_EQ(*normalized == *normalized_import_sections(without), c.dropped);
    }
}

TEST_F(ImportTest, NewFolderUnderATombstoneNeedsRestore) {
    const auto old = folder("Old");
    create_tombstone(old);
    const auto child = folder("Child", old.id);
    const std::vector<storage::FolderRecord> folders = {old, child};
    // The batch holds the child alone. Its parent has a row, but a deleted one does not count as a
    // parent, so the import fails instead of moving the child to the top level.
    const auto refused = session.batch_import(std::vector{child}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().text(), "the selected parent collection does not exist");
    // A tombstone folder alone: its items are counted as deleted and skipped.
    auto inside = login("Inside");
    inside.folder_id = old.id;
    // Skipping is not an error here: the call succeeds and reports the item as deleted, although
    // nothing is stored for it.
    const auto skipped = session.batch_import_with_options_and_alignment(
        std::vector{old}, std::vector{inside}, false, false);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->deleted_items, 1u);
    EXPECT_EQ(skipped->restored_items, 0u);
    EXPECT_EQ(skipped->restored_collections, 0u);
    EXPECT_FALSE(row(inside.id));
    // With restoring on, the parent comes back in the same batch, and the child that was refused
    // above can be stored beneath it.
    ASSERT_TRUE(session.batch_import_with_options_and_alignment(folders, {}, true, false));
    EXPECT_FALSE(folder_state(child.id)->second);
}

TEST_F(ImportTest, BatchSaveWritesOnlyNewItems) {
    const auto existing = saved(login("Existing"));
    auto changed = existing;
    changed.notes = "changed elsewhere";
    const auto copy = same_content(existing);
    const auto fresh = login("Fresh");
    const auto existing_row = row(existing.id);
    // `changed` carries an id the vault holds, so its new notes are ignored; `fresh` is written
    // beside it.
    ASSERT_TRUE(session.batch_save_items(std::vector{changed, fresh}));
    EXPECT_EQ(row(existing.id), existing_row);
    EXPECT_TRUE(row(fresh.id));
    ASSERT_TRUE(session.batch_save_items(std::vector{copy}));
    // The copy equals the stored item, so it becomes a map row instead of a second item.
    EXPECT_FALSE(row(copy.id));
    EXPECT_EQ(import_map().size(), 1u);
}

TEST_F(ImportTest, BatchSaveCopiesWritesEveryItemBesideItsEqual) {
    const auto existing = saved(login("Existing"));
    const auto copy = same_content(existing);
    const auto fresh = login("Fresh");
    const auto existing_row = row(existing.id);
    // Here content is not matched: the copy is stored as a second, equal item, and so no map row
    // is needed. The result counts the items written.
    const auto written = session.batch_save_copies(std::vector{copy, fresh});
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(row(existing.id), existing_row);
    EXPECT_TRUE(row(copy.id));
    EXPECT_TRUE(row(fresh.id));
    EXPECT_TRUE(import_map().empty());
    // An id the vault holds is still that item, never overwritten by a copy.
    auto changed = existing;
    changed.notes = "changed elsewhere";
    EXPECT_EQ(session.batch_save_copies(std::vector{changed}).value(), 0u);
    EXPECT_EQ(row(existing.id), existing_row);
}

TEST_F(ImportTest, LargeImportLeavesTheIndexAsItemByItemUpdatesWould) {
    // Saves append to the index, so its order is no longer the row order.
    const auto from = folder("From");
    const auto to = folder("To");
    create(from);
    create(to);
    auto moved = login("Moved");
    moved.folder_id = from.id;
    moved = saved(moved);
    const auto first = saved(login("First"));
    const auto second = saved(login("Second"));
    // Saving an unchanged item still moves it to the end of the index, which turns the order
    // moved, first, second into moved, second, first.
    ASSERT_TRUE(session.save_item(session.get_item(first.id).value()));
    const auto before = index_ids();
    ASSERT_EQ(before, (std::vector{moved.id, second.id, first.id}));

    auto moved_in = moved;
    moved_in.folder_id = to.id;
    std::vector<vault::VaultItem> items = {moved_in};
    for (int i = 0; i < 600; ++i) items.push_back(login("Bulk " + std::to_string(i)));
    // No folders are passed: the target folder is already live in the vault, and the item names it
    // by its id there.
    const auto outcome = session.batch_import_with_options_and_alignment({}, items, false, true);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->realigned_items, 1u);

    // A realigned item leaves its old place and is appended, followed by the new ones in batch
    // order. The index ends up as second, first, moved, then Bulk 0 to Bulk 599: 603 entries.
    std::vector<common::Uuid> expected = {second.id, first.id};
    for (const auto& item : items) expected.push_back(item.id);
    EXPECT_EQ(index_ids(), expected);
    const auto summaries = session.list_items();
    ASSERT_EQ(summaries.size(), expected.size());
    // The summaries must show what the rows hold, also for the moved item, whose folder and change
    // time are both new.
    for (const auto& summary : summaries) {
        const auto stored = row(summary.id).value();
        EXPECT_EQ(summary.updated_at, stored.updated_at);
        EXPECT_EQ(summary.folder_id, stored.folder_id);
    }
    EXPECT_EQ(session.search("Bulk 599", 1).front().id, items.back().id);
}

TEST_F(ImportTest, EmptyBatchAndLockedSession) {
    // An empty batch is a success with zero counts, not an error.
    EXPECT_EQ(session.preview_import({}, {}).value(), ImportPreview{});
    EXPECT_EQ(session.batch_import_with_options_and_alignment({}, {}, true, true).value(),
              ImportOutcome{});
    session.lock();
    EXPECT_EQ(session.preview_import({}, {}).error().kind(), CoreError::Kind::NotUnlocked);
    EXPECT_EQ(session.batch_import({}, std::vector{login("x")}).error().kind(),
              CoreError::Kind::NotUnlocked);
    // A database without key material cannot tell what is already there.
    session.set_db(testing::create_database(db_path, key, session.clock()));
    // The row is sealed with the account's keys, which the session lacks after the lock. The
    // preview must fail here rather than report the incoming item as new.
    ASSERT_TRUE(session.with_db([&](storage::Database& d) {
        return d.upsert_item(testing::sealed_row(login("Stored"), account.material));
    }));
    EXPECT_EQ(session.preview_import({}, std::vector{login("x")}).error().kind(),
              CoreError::Kind::NotUnlocked);
}

}  // namespace import_test
}  // namespace
}  // namespace corvane::core::session
