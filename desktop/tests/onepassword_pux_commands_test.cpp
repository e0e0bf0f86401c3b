// The 1PUX import commands through the dispatcher, with archives as the raw request
// body, against a real unlocked vault in a temporary folder.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "core/import/onepassword_pux.hpp"
#include "core/import/tests/onepux_archive.hpp"
#include "core/import/tests/zip_builder.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/testing/command_harness.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace onepassword_pux_commands_test {

namespace json = common::json;
namespace pux = core::import::onepassword_pux;

// The preview must stay first: one test skips it with subspan<1>() to reach the four commits, and
// the activity test relies on it running before any commit.
constexpr std::array<std::string_view, 5> kCommands = {
    "preview_onepassword_pux",
    "commit_onepassword_pux",
    "commit_onepassword_pux_restoring_deleted",
    "commit_onepassword_pux_aligning_hierarchy",
    "commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy",
};

// Packs the given text as export.data and adds one file under files/. That extra file is why every
// report made through import() has one warning and one omitted attachment, even when the export
// holds no items.
std::vector<std::uint8_t> archive(std::string_view data) {
    return core::import::testing::ZipBuilder()
        .add_deflated("export.data", data)
        .add("files/k1__scan.pdf", "%PDF-1.7")
        .build();
}

// One account, two vaults; the first holds two logins, an item in the trash and
// one that is no item; the second a note.
constexpr std::string_view kExport = R"({"accounts":[{
  "attrs":{"accountName":"Alice","uuid":"a1"},
  "vaults":[
    {"attrs":{"name":"Personal","uuid":"v1"},"items":[
      {"uuid":"login1","categoryUuid":"001","overview":{"title":"Mail","url":"https://mail.example"},
       "details":{"loginFields":[{"value":"alice","designation":"username"},
                                 {"value":"pw1","designation":"password"}]}},
      {"uuid":"login2","categoryUuid":"001","overview":{"title":"Bank"},
       "details":{"password":"pw2"}},
      {"uuid":"gone","state":"trashed","categoryUuid":"001"},
      7]},
    {"attrs":{"name":"Work","uuid":"v2"},"items":[
      {"uuid":"note1","categoryUuid":"003","overview":{"title":"Plan"},
       "details":{"notesPlain":"ship it"}}]}]}]})";

// An id is derived from the kind and the export's own uuid, so the tests can name a record before
// it is written, and a second import of the same archive finds the records of the first.
const common::Uuid kLogin1 = pux::stable_source_uuid("item", "login1");
const common::Uuid kNote1 = pux::stable_source_uuid("item", "note1");
const common::Uuid kPersonal = pux::stable_source_uuid("vault", "v1");
const common::Uuid kWork = pux::stable_source_uuid("vault", "v2");
const common::Uuid kAlice = pux::stable_source_uuid("account", "a1");

// The report's counts, in the order of its keys; the texts are checked apart.
struct Counts {
    // Tests fill this by position, so the order here must match the braces in the tests, counts()
    // and PrintTo. Counts{3, 3, 3, 3, 1, 1, 1, 1, 3, ...} reads: three folders importable and
    // created, three items importable and imported, then one skipped, one failed, one warning, one
    // attachment omitted, and three new items.
    std::uint64_t collections_importable, collections_created, importable, imported, skipped,
        failed, warnings, attachments_omitted, new_items, existing_items, deleted_items,
        restored_items, hierarchy_mismatches, realigned_items, new_collections,
        existing_collections, deleted_collections, restored_collections;
    bool operator==(const Counts&) const = default;
};

// GoogleTest finds this through the namespace of Counts, so it has to stay beside the struct.
// Without it a failed comparison would print raw bytes instead of named numbers.
void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{" << c.collections_importable << ", " << c.collections_created << ", " << c.importable
        << ", " << c.imported << ", " << c.skipped << ", " << c.failed << ", " << c.warnings << ", "
        << c.attachments_omitted << ", new " << c.new_items << ", existing " << c.existing_items
        << ", deleted " << c.deleted_items << ", restored " << c.restored_items << ", mismatches "
        << c.hierarchy_mismatches << ", realigned " << c.realigned_items << ", folders new "
        << c.new_collections << ", existing " << c.existing_collections << ", deleted "
        << c.deleted_collections << ", restored " << c.restored_collections << "}";
}

// Each case starts with an unlocked session over a fresh database in the harness's temporary
// folder, and sends its commands through the dispatcher as the interface would.
class OnePuxCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        // The base SetUp has to come first because it provides state_. The keys and the database
        // are in place before the unlock, whose success every case but the locked one depends on.
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
    }

    // Sends the archive as raw bytes; run() is the way to send a JSON body.
    testing::Result import(std::string_view command, std::string_view data = kExport) {
        return run_raw(std::string(command), archive(data));
    }
    // A fatal assertion cannot be used in a function that returns a value, so a refused command is
    // recorded as a failure and answered with zero counts, without reading keys that an error does
    // not have.
    Counts counts(const testing::Result& result) {
        EXPECT_TRUE(result.ok()) << result.json;
        if (!result.ok()) return {};
        const auto v = result.value();
        const auto n = [&](const char* key) { return v.at(key).get<std::uint64_t>(); };
        return {n("collections_importable"),
                n("collections_created"),
                n("importable"),
                n("imported"),
                n("skipped"),
                n("failed"),
                n("warnings"),
                n("attachments_omitted"),
                n("new_items"),
                n("existing_items"),
                n("deleted_items"),
                n("restored_items"),
                n("hierarchy_mismatches"),
                n("realigned_items"),
                n("new_collections"),
                n("existing_collections"),
                n("deleted_collections"),
                n("restored_collections")};
    }
    vault::VaultItem item(const common::Uuid& id) {
        return state_->session()->get_item(id).value();
    }
    std::uint64_t last_activity() const { return state_->auto_lock()->last_activity_secs(); }
    void advance_seconds(std::int64_t seconds) { clock_->advance(std::chrono::seconds(seconds)); }

    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(38);
};

TEST_F(OnePuxCommands, PreviewWritesNothingAndCommitWritesOnceInTheArchivesFolders) {
    const auto before = table_counts();
    // Three folders are the account and its two vaults; three items are Mail, Bank and Plan. The
    // trashed item is the one skipped, and the bare 7 is the one failed. Positions in messages
    // count from one, so the fourth entry of the first vault is "item 4".
    const auto preview = import("preview_onepassword_pux");
    // The whole answer, keys in their order.
    EXPECT_EQ(
        preview.json,
        R"({"collections_importable":3,"collections_created":0,"importable":3,"imported":0,)"
        R"("skipped":1,"failed":1,"error_examples":["Account 1, vault 1, item 4: item is not an )"
        R"(object"],"warnings":1,"warning_examples":["The 1PUX archive contains 1 binary )"
        R"(file(s) (documents, attachments, or custom icons). Item metadata was imported, but )"
        R"(binary file content was not imported."],"attachments_omitted":1,"new_items":3,)"
        R"("existing_items":0,"deleted_items":0,"restored_items":0,"hierarchy_mismatches":0,)"
        R"("realigned_items":0,"new_collections":3,"existing_collections":0,)"
        R"("deleted_collections":0,"restored_collections":0,)"
        R"("contents":[{"kind":"login","count":2,"titles":["Mail","Bank"]},)"
        R"({"kind":"secure_note","count":1,"titles":["Plan"]}],)"
        R"("error_texts":["Account 1, vault 1, item 4: item is not an object"],)"
        R"("warning_texts":["The 1PUX archive contains 1 binary file(s) (documents, )"
        R"(attachments, or custom icons). Item metadata was imported, but binary file content )"
        R"(was not imported."]})");
    EXPECT_EQ(table_counts(), before);

    // The classification matches the preview; what differs is that collections_created and
    // imported go from 0 to 3.
    EXPECT_EQ(counts(import("commit_onepassword_pux")),
              (Counts{3, 3, 3, 3, 1, 1, 1, 1, 3, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE deleted = 0"), 3);
    EXPECT_EQ(item(kLogin1).folder_id, kPersonal);
    EXPECT_EQ(item(kNote1).folder_id, kWork);
    EXPECT_EQ(item(kNote1).notes.view(), "ship it");
    const auto folders = state_->session()->vault_snapshot().value().folders;
    ASSERT_EQ(folders.size(), 3u);
    // The account becomes the root folder and each vault a child of it, so only the account's
    // folder has no parent.
    for (const auto& folder : folders) {
        EXPECT_EQ(folder.parent_id,
                  folder.id == kAlice ? std::nullopt : std::optional<common::Uuid>(kAlice));
    }

    // The same archive again: everything matches, nothing is written.
    const auto written = table_counts();
    // Both importable counts stay at 3 because they describe the archive, as do the skipped,
    // failed, warning and attachment counts. The three items and three folders move from new to
    // existing, and the created and imported counts fall to 0.
    EXPECT_EQ(counts(import("commit_onepassword_pux")),
              (Counts{3, 0, 3, 0, 1, 1, 1, 1, 0, 3, 0, 0, 0, 0, 0, 3, 0, 0}));
    EXPECT_EQ(table_counts(), written);
}

TEST_F(OnePuxCommands, TrashedItemsAndFoldersComeBackOnlyWhenRestoring) {
    ASSERT_TRUE(import("commit_onepassword_pux").ok());
    ASSERT_TRUE(run("delete_item", R"({"id":")" + kLogin1.to_string() + R"("})").ok());
    // The folder deleted once it had reached the cloud: a deleted entry stays, and its
    // note moved out of it.
    auto note = item(kNote1);
    // With its folder cleared, the note stays a live item when Work is marked deleted, so it
    // counts as existing but out of place.
    note.folder_id.reset();
    ASSERT_TRUE(state_->session()->save_item(note));
    // The row is flagged directly in the database, so the import meets a deleted folder and not
    // one it has never seen.
    ASSERT_TRUE(state_->session()->with_db([&](storage::Database& db) {
        return db.execute("UPDATE folders SET deleted = 1 WHERE id = ?1", kWork);
    }));

    // Matched: the trashed login, the note now outside its folder, the deleted folder.
    EXPECT_EQ(counts(import("preview_onepassword_pux")),
              (Counts{3, 0, 3, 0, 1, 1, 1, 1, 0, 2, 1, 0, 1, 0, 0, 2, 1, 0}));
    const auto before = table_counts();
    // The plain commit changes nothing: the login stays deleted, the note stays outside and Work
    // stays deleted. The mismatch that the preview counts as 1 is 0 in this commit's report.
    EXPECT_EQ(counts(import("commit_onepassword_pux")),
              (Counts{3, 0, 3, 0, 1, 1, 1, 1, 0, 2, 1, 0, 0, 0, 0, 2, 1, 0}));
    EXPECT_EQ(table_counts(), before);

    // The deleted counts say what the import found and the restored counts what it did about it,
    // so both are 1. A restored record also counts as written: the login gives imported 1 and Work
    // gives collections_created 1. The note is the one realigned item.
    EXPECT_EQ(counts(import("commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy")),
              (Counts{3, 1, 3, 1, 1, 1, 1, 1, 0, 2, 1, 1, 0, 1, 0, 2, 1, 1}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE deleted = 0"), 3);
    EXPECT_EQ(item(kNote1).folder_id, kWork);
    EXPECT_EQ(item(kLogin1).folder_id, kPersonal);
}

TEST_F(OnePuxCommands, RestoringAloneBringsBackTheItemAndAligningAloneMovesIt) {
    ASSERT_TRUE(import("commit_onepassword_pux").ok());
    ASSERT_TRUE(run("delete_item", R"({"id":")" + kNote1.to_string() + R"("})").ok());
    // The note's folder was never deleted, so all three folders count as existing, and the
    // restored note is the single imported item.
    EXPECT_EQ(counts(import("commit_onepassword_pux_restoring_deleted")),
              (Counts{3, 0, 3, 1, 1, 1, 1, 1, 0, 2, 1, 1, 0, 0, 0, 3, 0, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE deleted = 0"), 3);

    // The user moved the login elsewhere and edited it.
    auto moved = item(kLogin1);
    moved.folder_id = kWork;
    // The edit tells a move from a rewrite: if aligning replaced the item with the archive's
    // version, this text would be lost.
    moved.notes = "my own note";
    ASSERT_TRUE(state_->session()->save_item(moved));
    EXPECT_EQ(counts(import("preview_onepassword_pux")).hierarchy_mismatches, 1u);
    // Restoring deleted records does not imply moving live ones, so the login stays in Work, where
    // the user put it.
    EXPECT_EQ(counts(import("commit_onepassword_pux_restoring_deleted")).realigned_items, 0u);
    EXPECT_EQ(item(kLogin1).folder_id, kWork);
    // The move appears in realigned_items only; imported stays 0 because no item's content was
    // written.
    EXPECT_EQ(counts(import("commit_onepassword_pux_aligning_hierarchy")),
              (Counts{3, 0, 3, 0, 1, 1, 1, 1, 0, 3, 0, 0, 0, 1, 0, 3, 0, 0}));
    const auto aligned = item(kLogin1);
    EXPECT_EQ(aligned.folder_id, kPersonal);
    EXPECT_EQ(aligned.notes.view(), "my own note");  // moved, not replaced
}

TEST_F(OnePuxCommands, AJsonBodyIsRefusedAndOnlyTheCommitsRecordActivity) {
    for (const std::string_view command : kCommands) {
        // The clock moves on before every command, so an activity time equal to now can only come
        // from this command and not from the one before it.
        advance_seconds(60);
        const auto now = static_cast<std::uint64_t>(clock_->now().seconds);
        expect_error(run(std::string(command), R"({"archive":[80,75]})"), "invalid_input",
                     "1PUX import requires a raw binary request body");
        // Every body here is refused, so the commits are shown to record activity even when they
        // fail, while the preview leaves the auto-lock time as it was.
        if (command.starts_with("preview"))
            EXPECT_LT(last_activity(), now) << command;
        else
            EXPECT_EQ(last_activity(), now) << command;
    }
}

TEST_F(OnePuxCommands, RefusedArchivesAnswerTheReadersTextAndWriteNothing) {
    const auto before = table_counts();
    for (const std::string_view command : kCommands) {
        expect_error(run_raw(std::string(command), {}), "invalid_input", "1PUX file is empty");
        // These bytes begin like a ZIP local file header and then stop. The test checks only the
        // fixed start of the message, leaving the detail after it free.
        const std::vector<std::uint8_t> junk = {'P', 'K', 3, 4, 0, 0};
        const auto damaged = run_raw(std::string(command), junk);
        ASSERT_FALSE(damaged.ok());
        EXPECT_TRUE(
            damaged.value()["message"].get<std::string>().starts_with("Invalid 1PUX ZIP archive: "))
            << damaged.json;
        // This archive opens normally and fails one step later, because accounts is an object
        // where an array is needed.
        expect_error(import(command, R"({"accounts":{}})"), "invalid_input",
                     "1PUX export.data does not contain an accounts array");
    }
    EXPECT_EQ(table_counts(), before);
}

TEST_F(OnePuxCommands, FoldersAloneAreImportedAndAnEmptyExportOnlyPreviews) {
    constexpr std::string_view kFoldersOnly =
        R"({"accounts":[{"attrs":{"uuid":"a1"},"vaults":[{"attrs":{"uuid":"v1"},"items":[]}]}]})";
    // The two folders are the account and its one vault. The warning and the omitted attachment
    // come from the file that archive() always adds.
    EXPECT_EQ(counts(import("preview_onepassword_pux", kFoldersOnly)),
              (Counts{2, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(counts(import("commit_onepassword_pux", kFoldersOnly)),
              (Counts{2, 2, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 2);

    // Built without archive(), so there is no attached file and the preview's counts are all zero.
    const auto empty =
        core::import::testing::ZipBuilder().add("export.data", R"({"accounts":[]})").build();
    EXPECT_EQ(counts(run_raw("preview_onepassword_pux", empty)), Counts{});
    // The preview reports an empty export as a success with nothing in it, whereas each commit
    // refuses it.
    for (const std::string_view command : std::span(kCommands).subspan<1>()) {
        expect_error(run_raw(std::string(command), empty), "invalid_input",
                     "No importable items or collections found");
    }
}

TEST_F(OnePuxCommands, ALockedVaultAnswersNotUnlocked) {
    // The archive sent is the same one that imports normally above, so the lock is the only reason
    // for the refusal.
    state_->session()->lock();
    for (const std::string_view command : kCommands)
        expect_error(import(command), "internal", "Not unlocked");
}

TEST_F(OnePuxCommands, OneItemOrCollectionTooManyIsRefusedWhole) {
    const auto before = table_counts();
    // Empty vaults: with the account, one folder more than an import may bring.
    std::string folders = R"({"accounts":[{"vaults":[)";
    // The account is a folder too, so filling the limit with vaults goes over by one: 200000
    // vaults and one account make 200001.
    for (std::size_t i = 0; i < pux::kMaxImportCollections; ++i) folders += i == 0 ? "{}" : ",{}";
    // The closing brackets go onto a copy, leaving folders open so that the second half can add
    // another vault to it.
    const std::string too_many_folders = folders + "]}]}";
    expect_error(import("commit_onepassword_pux", too_many_folders), "invalid_input",
                 "Import contains more than 200000 collections");

    // Over both limits: the items decide.
    std::string both = folders + R"(,{"items":[)";
    // The loop includes the limit itself, which makes 100001 items where 100000 are allowed.
    for (std::size_t i = 0; i <= core::import::kMaxImportItems; ++i)
        both += i == 0 ? R"({"categoryUuid":"003"})" : R"(,{"categoryUuid":"003"})";
    both += "]}]}]}";
    // This export also has too many folders, so the message shows which limit is reported when
    // both are exceeded.
    expect_error(import("preview_onepassword_pux", both), "invalid_input",
                 "1PUX contains more than 100000 items");
    EXPECT_EQ(table_counts(), before);
}

TEST_F(OnePuxCommands, ARealisticExportOfManyItemsImportsWhole) {
    // This local hides the archive() helper in this test. The data comes from another builder, so
    // nothing is expected to be skipped, failed, warned about or omitted.
    const auto archive = core::import::testing::realistic_archive(2'000, 3, 11);
    EXPECT_EQ(counts(run_raw("commit_onepassword_pux", archive)),
              (Counts{4, 4, 2'000, 2'000, 0, 0, 0, 0, 2'000, 0, 0, 0, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE deleted = 0"), 2'000);
    // The items read back through the item command.
    const auto snapshot = run("get_vault_snapshot");
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot.value()["items"].size(), 2'000u);
}

// Two exported items with one uuid get one id: the session refuses the batch whole.
TEST_F(OnePuxCommands, AnArchiveWhoseIdsRepeatIsRefusedWhole) {
    const auto before = table_counts();
    const auto repeated = import("commit_onepassword_pux", R"({"accounts":[{"vaults":[
        {"attrs":{"uuid":"v1"},"items":[
          {"uuid":"same","categoryUuid":"001","overview":{"title":"A"}},
          {"uuid":"same","categoryUuid":"001","overview":{"title":"B"}}]}]}]})");
    // The message names the derived id and not the export's "same", so the expected text is built
    // with the same derivation.
    expect_error(repeated, "internal",
                 "Duplicate item: item " + pux::stable_source_uuid("item", "same").to_string() +
                     " appears more than once in one import");
    // Not even the vault's folder is written, although only the items clash.
    EXPECT_EQ(table_counts(), before);
}

}  // namespace onepassword_pux_commands_test
}  // namespace
}  // namespace corvane::desktop
