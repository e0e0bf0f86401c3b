// The item, folder, trash, clipboard and integrity commands through the dispatcher,
// against a real unlocked vault in a temporary folder.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/tests/vault_fixture.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/testing/clipboard_double.hpp"
#include "desktop/testing/command_harness.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace vault_commands_test {

namespace json = common::json;

// Opens a real encrypted database and unlocks the session over it, so the tests send commands by
// name with a JSON body through run() and then check the answer, the tables or the session. Clock
// and clipboard are under the test's control.
class VaultCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        // The account's keys and the database have to be in the session before it is unlocked.
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
        // The timer thread is moved by hand, so the delayed clearing of the clipboard is tested
        // without waiting.
        state_->clipboard()->install(clipboard_, clipboard_thread_);
    }

    // A login item made at the time of the harness's clock.
    vault::VaultItem login(std::string_view name,
                           std::string_view url = "https://example.com") const {
        return core::testing::login(name, url, clock_->now());
    }
    // Saves `item` through the command and answers its id.
    std::string save(const vault::VaultItem& item) {
        // The serialized item is JSON already and goes into the body as it is, unquoted.
        auto saved =
            run("save_item", "{\"item\":" + std::string(vault::serialize(item).view()) + "}");
        EXPECT_TRUE(saved.ok()) << saved.json;
        return item.id.to_string();
    }
    // `parent` is raw JSON: the word null, or an id that has been through quoted(). The name is
    // put in without escaping, so it must not hold quotes or control characters.
    std::string create_folder(std::string_view name, std::string parent = "null") {
        auto created = run("create_folder",
                           "{\"name\":\"" + std::string(name) + "\",\"parentId\":" + parent + "}");
        EXPECT_TRUE(created.ok()) << created.json;
        // The EXPECT above lets the helper go on after a failure, so an error gives an empty id
        // here instead of a wrong read of the error object.
        return created.ok() ? created.value().get<std::string>() : std::string();
    }
    // Adds the quotes and escapes nothing, which is enough for ids and timestamps.
    static std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

    // Reads the first column of a single row through the session's own connection, so it needs an
    // unlocked session and a query that answers one integer.
    std::int64_t count(std::string_view sql) {
        return state_->session()
            ->with_db([&](storage::Database& db) {
                return db.query_one(sql, [](const storage::Row& r) { return r.get_int64(0); });
            })
            .value();
    }
    // Compares code and message in full. The ASSERT leaves just this helper, so the calling test
    // goes on after a failure.
    void expect_error(const testing::Result& result, std::string_view code,
                      std::string_view message) {
        ASSERT_FALSE(result.ok()) << result.json;
        auto value = result.value();
        EXPECT_EQ(value["code"].get<std::string>(), code) << result.json;
        EXPECT_EQ(value["message"].get<std::string>(), message) << result.json;
    }
    // For messages whose end varies, such as the parser's reason after "Invalid UUID: ".
    void expect_error_prefix(const testing::Result& result, std::string_view code,
                             std::string_view prefix) {
        ASSERT_FALSE(result.ok()) << result.json;
        auto value = result.value();
        EXPECT_EQ(value["code"].get<std::string>(), code) << result.json;
        EXPECT_TRUE(value["message"].template get<std::string>().starts_with(prefix))
            << result.json;
    }
    // Moves the harness's clock by whole days of 86'400 seconds, which is what the age of trashed
    // items is measured against.
    void advance_days(std::int64_t days) {
        auto now = clock_->now();
        now.seconds += days * 86'400;
        clock_->set(now);
    }

    core::testing::TestAccount account_;
    // Kept as a member because the integrity test opens the same database file again and needs the
    // same key.
    crypto::DatabaseKey key_ = core::testing::raw_key(21);
    // Shared with the program's clipboard, so that a test can look at and change the very object
    // the commands use.
    std::shared_ptr<testing::FakeClipboard> clipboard_ = std::make_shared<testing::FakeClipboard>();
    std::shared_ptr<testing::ManualClipboardThread> clipboard_thread_ =
        std::make_shared<testing::ManualClipboardThread>();
};

TEST_F(VaultCommands, SnapshotAnswersRowsWithTheirLabelsAndTimes) {
    // A snapshot after the folder is made, so that the rows below are answered from
    // the index: a folder that lives is shown, one never known is not.
    const std::string work = create_folder("Work");
    ASSERT_TRUE(run("get_vault_snapshot").ok());
    auto lost = login("Lost");
    // An id that belongs to no folder. The snapshot has to answer null for it, not pass on a
    // reference the window cannot resolve.
    lost.folder_id = common::Uuid::new_v4();
    save(lost);
    auto filed = login("Filed");
    filed.folder_id = common::Uuid::parse(work).value();
    save(filed);
    auto card = vault::VaultItem::create(vault::ItemType::CreditCard, "Visa", clock_->now());
    save(card);
    auto item = login("GitHub", "https://github.com/login");
    item.favorite = true;
    save(item);

    // The clock stands still, so all four items carry the same time and their order follows the
    // saves: GitHub, Visa, Filed, Lost.
    auto snapshot = run("get_vault_snapshot");
    ASSERT_TRUE(snapshot.ok()) << snapshot.json;
    // Keys in their fixed order; the newest change first.
    EXPECT_TRUE(snapshot.json.starts_with("{\"items\":[{\"id\":\"" + item.id.to_string() +
                                          "\",\"name\":\"GitHub\",\"subtitle\":\"ada\","
                                          "\"website\":\"github.com\",\"item_type\":\"Login\","
                                          "\"favorite\":true,\"folder_id\":null,\"tags\":[],"
                                          "\"created_at\":\"2023-11-14T22:13:20+00:00\","
                                          "\"updated_at\":\"2023-11-14T22:13:20+00:00\"}"))
        << snapshot.json;
    // The full text of a row for a plain login. Comparing text and not parsed values also pins the
    // order of the keys and the form of the times.
    const auto row_text = [](const vault::VaultItem& row, std::string_view folder) {
        return "{\"id\":\"" + row.id.to_string() + "\",\"name\":\"" + std::string(row.name.view()) +
               "\",\"subtitle\":\"ada\",\"website\":\"example.com\",\"item_type\":\"Login\","
               "\"favorite\":false,\"folder_id\":" +
               std::string(folder) +
               ",\"tags\":[],\"created_at\":\"2023-11-14T22:13:20+00:00\","
               "\"updated_at\":\"2023-11-14T22:13:20+00:00\"}";
    };
    // The closing bracket and the "folders" key are part of the searched text, so Filed and Lost
    // must be the last two rows, next to each other and in this order.
    EXPECT_NE(snapshot.json.find(row_text(filed, quoted(work)) + "," + row_text(lost, "null") +
                                 "],\"folders\":["),
              std::string::npos)
        << snapshot.json;
    auto value = snapshot.value();
    ASSERT_EQ(value["items"].size(), 4u);
    EXPECT_EQ(value["items"][1]["item_type"].get<std::string>(), "Credit Card");
    // A card has no address to take a host from, so the key is present and null, not left out.
    EXPECT_TRUE(value["items"][1]["website"].is_null());
    ASSERT_EQ(value["folders"].size(), 1u);

    auto read = run("get_item", "{\"id\":" + quoted(item.id.to_string()) + "}");
    ASSERT_TRUE(read.ok()) << read.json;
    EXPECT_EQ(read.value()["name"].get<std::string>(), "GitHub");
    EXPECT_TRUE(read.value()["favorite"].get<bool>());

    // A lower-case query finds "GitHub", so the search ignores case; the other three items must
    // not match.
    auto found = run("search_items", "{\"query\":\"git\"}");
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0]["id"].get<std::string>(), item.id.to_string());
}

// The snapshot writes its rows straight from the summaries, the other listings through row
// objects. The two ways have to agree byte for byte, so a field added to one and not the other
// fails here.
TEST(SnapshotRows, AreWrittenExactlyAsTheSummaryRowsOfTheOtherListings) {
    vault::VaultItemSummary plain;
    plain.id = common::Uuid::new_v4();
    plain.name = common::SecretString("Plain");
    plain.created_at = {.seconds = 1'700'000'000, .nanos = 0};
    // A quarter of a second, so that the form of fractional seconds is compared as well as whole
    // ones.
    plain.updated_at = {.seconds = 1'700'000'001, .nanos = 250'000'000};
    // The plain summary covers the unset fields, this one the set ones.
    vault::VaultItemSummary full = plain;
    full.id = common::Uuid::new_v4();
    // Quotes, a newline, a control character and multi-byte text each need the right treatment in
    // a JSON string.
    full.name = common::SecretString("银行 \"主卡\"\n\x01");
    full.subtitle = common::SecretString("**** 4242");
    full.host = "bank.example";
    full.tags = {"work", "家庭"};
    full.folder_id = common::Uuid::new_v4();
    full.favorite = true;
    full.item_type = vault::ItemType::CreditCard;
    const std::vector<vault::VaultItemSummary> summaries = {plain, full};

    const auto direct = json::write_secret(commands::SnapshotItems{summaries});
    const auto by_rows = json::write_secret(commands::summary_rows(summaries));
    EXPECT_EQ(direct.view(), by_rows.view());
    // No rows still make a list, not null.
    EXPECT_EQ(json::write_secret(commands::SnapshotItems{}).view(), "[]");
}

TEST_F(VaultCommands, TheSnapshotLeavesOutARowThatCannotBeOpened) {
    const std::string readable = save(login("Readable"));
    const std::string broken = save(login("Broken"));
    const std::string other = save(login("Other"));
    // Broken's row now carries another item's key: it no longer opens.
    ASSERT_TRUE(state_->session()->with_db([&](storage::Database& db) {
        // ?1 is the item whose key is copied, ?2 the row that receives it. The ids are bound as
        // Uuid values and not as text, so they are compared in the form the database layer stores.
        return db.execute(
            "UPDATE vault_items SET enc_item_key = (SELECT enc_item_key FROM vault_items "
            "WHERE id = ?1) WHERE id = ?2",
            common::Uuid::parse(other).value(), common::Uuid::parse(broken).value());
    }));
    auto snapshot = run("get_vault_snapshot");
    ASSERT_TRUE(snapshot.ok()) << snapshot.json;
    std::vector<std::string> ids;
    const auto rows = snapshot.value();
    for (const auto& row : rows["items"]) ids.push_back(row["id"].get<std::string>());
    // The remaining rows keep their order, newest first; one unreadable item must not cost the
    // user the whole list.
    EXPECT_EQ(ids, (std::vector<std::string>{other, readable}));
    // Asked for by id, the same row is an error: leaving it out silently is for the listing.
    expect_error_prefix(run("get_item", "{\"id\":" + quoted(broken) + "}"), "internal",
                        "Decryption failed");
}

TEST_F(VaultCommands, SearchCutsToItsLimit) {
    // More than the default limit and fewer than the largest one asked for, so a default cut and
    // an uncut answer can be told apart.
    for (int i = 0; i < 60; ++i) save(login("Site " + std::to_string(i)));
    // An absent limit and a null one both mean 50. Zero is a real limit that answers no rows, and
    // 1000 answers all 60.
    const std::pair<std::string, std::size_t> cases[] = {{"{\"query\":\"\"}", 50},
                                                         {"{\"query\":\"\",\"limit\":null}", 50},
                                                         {"{\"query\":\"\",\"limit\":0}", 0},
                                                         {"{\"query\":\"\",\"limit\":1000}", 60}};
    for (const auto& [body, rows] : cases) {
        auto found = run("search_items", body);
        ASSERT_TRUE(found.ok()) << body;
        EXPECT_EQ(found.value().size(), rows) << body;
    }
}

TEST_F(VaultCommands, ItemErrorsAnswerTheirCodes) {
    const std::string unknown = quoted(common::Uuid::new_v4().to_string());
    // The id is parsed before anything is looked up, so a malformed one is the caller's mistake
    // and not an unknown item.
    expect_error_prefix(run("get_item", "{\"id\":\"not-a-uuid\"}"), "invalid_input",
                        "Invalid UUID: ");
    expect_error_prefix(run("delete_item", "{\"id\":\"42\"}"), "invalid_input", "Invalid UUID: ");
    expect_error(run("get_item", "{\"id\":" + unknown + "}"), "internal", "Item not found");
    // Deleting what is not there succeeds, whereas reading it fails, so a repeated delete does no
    // harm.
    EXPECT_TRUE(run("delete_item", "{\"id\":" + unknown + "}").ok());
    expect_error_prefix(run("save_item", "{\"item\":{\"id\":\"x\"}}"), "invalid_input",
                        "JSON error: ");

    const auto item = login("Mail");
    const std::string body = std::string(vault::serialize(item).view());
    // A precondition that is not a timestamp is refused as bad input; it must not be ignored,
    // which would save without the check.
    expect_error(run("save_item", "{\"item\":" + body + ",\"expectedUpdatedAt\":\"yesterday\"}"),
                 "invalid_input", "Invalid expected item timestamp");
    // A precondition on an item never saved: nothing is created.
    expect_error(
        run("save_item", "{\"item\":" + body + ",\"expectedUpdatedAt\":\"2023-11-14T22:13:20Z\"}"),
        "sync_conflict", "Sync conflict: item " + item.id.to_string());
    // Neither the item nor a change for the server may be left behind by the refused saves.
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 0);
    // A missing argument is the dispatcher's refusal, not an AppError.
    auto missing = run("get_item", "{}");
    EXPECT_FALSE(missing.ok());
    // The answer is a bare string, so expect_error, which reads a code and a message, cannot be
    // used on it.
    EXPECT_TRUE(missing.value().is_string());
}

// What the editor does with an item that has earlier states: it reads the whole item and
// sends it back whole. The answer is the item's own JSON; the history sent back is not
// the one kept, whatever it holds, but one that is not even a list is still refused.
TEST_F(VaultCommands, AnItemWithHistoryIsAnsweredWholeAndItsSentHistoryIsNotKept) {
    auto item = login("Mail");
    save(item);
    // Saving the same id again turns the stored state into the item's first history entry.
    item.notes = "first \"change\"\n";
    save(item);
    const std::string get = "{\"id\":" + quoted(item.id.to_string()) + "}";
    const auto read = run("get_item", get);
    ASSERT_TRUE(read.ok()) << read.json;
    const auto kept = state_->session()->get_item(item.id).value();
    ASSERT_EQ(kept.history.size(), 1u);
    // The command answers the serialized item itself, byte for byte, with its history.
    EXPECT_EQ(read.json, vault::serialize(kept).view());

    auto sent = kept;
    sent.notes = "second";
    // An entry whose data cannot be read as an item. The save has to accept it all the same, since
    // the sent list is not what gets stored.
    sent.history.push_back({.data = "not an item", .timestamp = {.seconds = 5, .nanos = 0}});
    const std::string body = std::string(vault::serialize(sent).view());
    std::string not_a_list = body;
    const auto at = not_a_list.find("\"history\":[");
    ASSERT_NE(at, std::string::npos);
    // Replaces the list from its key up to its closing bracket. Searching for the bracket together
    // with the following "notes" key finds the end of the list and not a bracket inside an entry;
    // it relies on "notes" being written right after "history".
    not_a_list.replace(at, not_a_list.find("],\"notes\"", at) + 1 - at, "\"history\":7");
    expect_error_prefix(run("save_item", "{\"item\":" + not_a_list + "}"), "invalid_input",
                        "JSON error: ");

    ASSERT_TRUE(run("save_item", "{\"item\":" + body + "}").ok());
    const auto after = state_->session()->get_item(item.id).value();
    // The entry kept before and the state this save replaced, two in all. The entry made up above
    // would have made it three.
    ASSERT_EQ(after.history.size(), 2u);
    EXPECT_EQ(after.history[0], kept.history[0]);
    // A history entry holds a whole serialized item, so the old notes are read by parsing it
    // again.
    EXPECT_EQ(vault::deserialize(after.history[1].data.view())->notes.view(), "first \"change\"\n");
    EXPECT_EQ(after.notes.view(), "second");
}

TEST_F(VaultCommands, APreconditionIsTheSameInstantToTheNanosecond) {
    auto item = login("Bank");
    save(item);
    const auto stored =
        vault::deserialize(run("get_item", "{\"id\":" + quoted(item.id.to_string()) + "}").json)
            .value();
    // The row's time is 2023-11-14T22:13:20Z; the fake clock moves on for the saves.
    clock_->advance_nanos(1'500);
    item.name = "Bank (joint)";
    const std::string body = std::string(vault::serialize(item).view());

    // One nanosecond late, one nanosecond early, and a full hour late: the last shows that the
    // offset is taken into account.
    const std::string stale[] = {"2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:19.999999999Z",
                                 "2023-11-14T23:13:20+00:00"};
    for (const auto& expected : stale) {
        expect_error(run("save_item",
                         "{\"item\":" + body + ",\"expectedUpdatedAt\":" + quoted(expected) + "}"),
                     "sync_conflict", "Sync conflict: item " + item.id.to_string());
    }
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 1);  // only the first save
    // A refused save must not file the current state as an old version either.
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);

    // The same instant, written in another offset.
    auto saved = run("save_item",
                     "{\"item\":" + body + ",\"expectedUpdatedAt\":\"2023-11-15T00:13:20+02:00\"}");
    ASSERT_TRUE(saved.ok()) << saved.json;
    // 00:13:20 at +02:00 on the 15th is 22:13:20 UTC on the 14th, which is the stored
    // 1'700'000'000 seconds.
    EXPECT_EQ(stored.updated_at, (common::Timestamp{1'700'000'000, 0}));
    // The accepted save adds one change for the server and one old version, where the three
    // refused ones added none.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 1);

    // The old precondition is stale now.
    expect_error(
        run("save_item", "{\"item\":" + body + ",\"expectedUpdatedAt\":\"2023-11-14T22:13:20Z\"}"),
        "sync_conflict", "Sync conflict: item " + item.id.to_string());
}

TEST_F(VaultCommands, EveryChangeQueuesOneSyncChangePerRecord) {
    auto item = login("Shop");
    save(item);
    // The queue is read by operation, so a save and a delete of the same item show up as separate
    // entries.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE operation = 'Upsert'"), 1);
    ASSERT_TRUE(run("delete_item", "{\"id\":" + quoted(item.id.to_string()) + "}").ok());
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE operation = 'Delete'"), 1);
    // Deleting it again changes nothing and queues nothing.
    ASSERT_TRUE(run("delete_item", "{\"id\":" + quoted(item.id.to_string()) + "}").ok());
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 2);
    ASSERT_TRUE(
        run("restore_item_from_trash", "{\"id\":" + quoted(item.id.to_string()) + "}").ok());
    // The save, the delete and the restore make three; the second delete in between added nothing.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue"), 3);

    const std::string folder = create_folder("Work");
    // For a folder the pending change is looked for in the flag on its own row, not in the item
    // queue.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE sync_dirty = 1"), 1);
}

TEST_F(VaultCommands, LockedVaultAnswersEachCommandsOwnError) {
    state_->session()->lock();
    const std::string id = quoted(common::Uuid::new_v4().to_string());
    // Made without the session, so it is still possible after the lock.
    const std::string item = std::string(vault::serialize(login("x")).view());
    struct Case {
        std::string command;
        std::string body;
        std::string_view code;
    };
    // The message is the same throughout but the code depends on the command. The window may act
    // on the code, so a change in any of them has to be deliberate.
    const Case cases[] = {
        {"get_vault_snapshot", "{}", "internal"},
        {"get_item", "{\"id\":" + id + "}", "internal"},
        {"save_item", "{\"item\":" + item + "}", "session_locked"},
        {"delete_item", "{\"id\":" + id + "}", "internal"},
        {"list_folders", "{}", "database_error"},
        {"create_folder", "{\"name\":\"Work\"}", "session_locked"},
        {"rename_folder", "{\"id\":" + id + ",\"newName\":\"Work\"}", "session_locked"},
        {"update_folder", "{\"id\":" + id + ",\"newName\":\"Work\"}", "session_locked"},
        {"delete_folder", "{\"id\":" + id + "}", "session_locked"},
        {"list_trash", "{}", "internal"},
        {"restore_item_from_trash", "{\"id\":" + id + "}", "session_locked"},
        {"purge_trash_item", "{\"id\":" + id + "}", "database_error"},
        {"empty_trash", "{}", "database_error"},
        {"check_integrity", "{}", "database_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        expect_error(run(c.command, c.body), c.code, "Not unlocked");
    }
    // Search is the exception: a locked vault answers an empty list and no error.
    auto found = run("search_items", "{\"query\":\"\"}");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.json, "[]");
}

TEST_F(VaultCommands, FolderNamesAreTrimmedAndCountedInCharacters) {
    const std::string id = create_folder("  Work  ");
    auto listed = run("list_folders");
    ASSERT_TRUE(listed.ok());
    // The stored name has lost its outer spaces, and a folder at the top level answers null as its
    // parent.
    EXPECT_EQ(listed.json, "[{\"id\":\"" + id + "\",\"name\":\"Work\",\"parent_id\":null}]");

    // A hundred characters of three bytes each, 300 bytes in all. It is accepted, which shows that
    // the limit counts characters and not bytes.
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xe5\xb7\xa5";  // 工
    // The doubled backslashes reach the command as JSON escapes for a tab and a newline. The raw
    // bytes are an ideographic space (e3 80 80) and a no-break space (c2 a0), so trimming has to
    // know Unicode spaces. A name with nothing else in it is empty once trimmed and is refused.
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {{std::string(100, 'a'), true},     {std::string(101, 'a'), false},  {cjk, true},
                 {cjk + "\xe5\xb7\xa5", false},     {" \\t\\n\xe3\x80\x80 ", false}, {"", false},
                 {"\xc2\xa0Home\xe3\x80\x80", true}};
    for (const auto& c : cases) {
        auto created = run("create_folder", "{\"name\":\"" + c.name + "\"}");
        if (c.accepted) {
            EXPECT_TRUE(created.ok()) << c.name;
        } else {
            expect_error(created, "invalid_input",
                         "Collection name must contain 1 to 100 characters");
        }
    }
    auto names = run("list_folders").value();
    bool trimmed_home = false;
    for (const auto& folder : names) trimmed_home |= folder["name"].get<std::string>() == "Home";
    // "Home" was sent with a Unicode space on either side; finding it bare shows that the trimmed
    // form is what was stored.
    EXPECT_TRUE(trimmed_home);

    // An empty string is not the same as null: it is parsed as an id and refused, so the folder
    // does not silently land at the top level.
    expect_error_prefix(run("create_folder", "{\"name\":\"A\",\"parentId\":\"\"}"), "invalid_input",
                        "Invalid UUID: ");
    // Renaming follows the same rule as creating.
    expect_error(run("rename_folder", "{\"id\":" + quoted(id) + ",\"newName\":\" \"}"),
                 "invalid_input", "Collection name must contain 1 to 100 characters");
}

TEST_F(VaultCommands, TheFolderTreeRulesReachTheInterface) {
    // Three levels deep, so that a move under an indirect descendant can be tried and not just
    // under a direct child.
    const std::string top = create_folder("Top");
    const std::string child = create_folder("Child", quoted(top));
    const std::string grandchild = create_folder("Grandchild", quoted(child));

    // Accepting this would close a loop, Top under Grandchild under Child under Top, cut off from
    // the top level.
    expect_error(
        run("update_folder", "{\"id\":" + quoted(top) + ",\"newName\":\"Top\",\"newParentId\":" +
                                 quoted(grandchild) + "}"),
        "invalid_input", "Invalid input: a collection cannot be moved into one of its descendants");
    expect_error(
        run("update_folder",
            "{\"id\":" + quoted(top) + ",\"newName\":\"Top\",\"newParentId\":" + quoted(top) + "}"),
        "invalid_input", "Invalid input: a collection cannot contain itself");
    expect_error(run("create_folder", "{\"name\":\"Orphan\",\"parentId\":" +
                                          quoted(common::Uuid::new_v4().to_string()) + "}"),
                 "invalid_input", "Invalid input: the selected parent collection does not exist");

    // Levels 1 to 10 are allowed, an eleventh is not.
    std::string parent = quoted(grandchild);
    // Grandchild is on level 3, so the loop adds L4 to L10 and `parent` ends as the tenth level,
    // in the quoted form the next body needs.
    for (int level = 4; level <= 10; ++level)
        parent = quoted(create_folder("L" + std::to_string(level), parent));
    expect_error(run("create_folder", "{\"name\":\"L11\",\"parentId\":" + parent + "}"),
                 "invalid_input", "Invalid input: collection hierarchy cannot exceed 10 levels");

    // Without a parent, a sub-folder moves to the top level.
    ASSERT_TRUE(run("update_folder", "{\"id\":" + quoted(grandchild) + ",\"newName\":\"G\"}").ok());
    bool moved = false;
    for (const auto& folder : run("list_folders").value()) {
        // One call did both: the name changed and the parent was cleared because newParentId was
        // left out.
        if (folder["id"].get<std::string>() == grandchild)
            moved = folder["parent_id"].is_null() && folder["name"].get<std::string>() == "G";
    }
    EXPECT_TRUE(moved);

    // A well-formed id of no folder is "not found" for both commands, unlike in delete_folder,
    // which accepts it.
    const std::string missing = quoted(common::Uuid::new_v4().to_string());
    expect_error(run("rename_folder", "{\"id\":" + missing + ",\"newName\":\"X\"}"), "not_found",
                 "Item not found");
    expect_error(run("update_folder", "{\"id\":" + missing + ",\"newName\":\"X\"}"), "not_found",
                 "Item not found");
}

TEST_F(VaultCommands, DeletingAFolderMovesItsItemsAndSubFoldersToTheTop) {
    const std::string work = create_folder("Work");
    const std::string sub = create_folder("Sub", quoted(work));
    auto item = login("Intranet");
    item.folder_id = common::Uuid::parse(work).value();
    save(item);
    // A second item in the same folder, which differs from the first in that its own save is still
    // queued when the folder goes.
    auto queued = login("Queued");
    queued.folder_id = item.folder_id;
    // As after a push: the server has Intranet; Queued's change still waits.
    ASSERT_TRUE(state_->session()->with_db(
        [](storage::Database& db) { return db.execute_batch("DELETE FROM sync_queue"); }));
    // Saved after the queue was emptied, so this one change is all that waits when the folder is
    // deleted.
    save(queued);

    ASSERT_TRUE(run("delete_folder", "{\"id\":" + quoted(work) + "}").ok());
    // A queued change per moved item, the newest (the one a push sends) saying it left
    // the folder, in its column and in its sealed item.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE item_id = '" + item.id.to_string() +
                    "' AND operation = 'Upsert' AND folder_id IS NULL"),
              1);
    // The highest rowid of each item is its newest change. Queued has an older one that still
    // names the folder, so counting all rows would not do; both items must end with no folder.
    EXPECT_EQ(count("SELECT count(*) FROM sync_queue WHERE rowid IN (SELECT MAX(rowid) FROM "
                    "sync_queue GROUP BY item_id) AND folder_id IS NULL"),
              2);
    // The folder is recorded twice, in a column and inside the encrypted item. Opening the item
    // shows that the inner one was cleared too, or the two would disagree.
    for (const auto& moved : {item, queued}) {
        const auto sealed = state_->session()->get_item(moved.id).value();
        EXPECT_FALSE(sealed.folder_id);
        ASSERT_FALSE(sealed.history.empty());
        // The move counts as a change of its own, so the newest history entry still holds the
        // former folder.
        EXPECT_EQ(vault::deserialize(sealed.history.back().data.view()).value().folder_id,
                  moved.folder_id);
    }
    auto snapshot = run("get_vault_snapshot").value();
    EXPECT_TRUE(snapshot["items"][0]["folder_id"].is_null());
    EXPECT_TRUE(snapshot["items"][1]["folder_id"].is_null());
    ASSERT_EQ(snapshot["folders"].size(), 1u);
    // The sub-folder outlives its parent and rises to the top level; its id is unchanged.
    EXPECT_EQ(snapshot["folders"][0]["id"].get<std::string>(), sub);
    EXPECT_TRUE(snapshot["folders"][0]["parent_id"].is_null());
    // The search answers from its own view of the items, which must have followed the move as
    // well.
    auto found = run("search_items", "{\"query\":\"Intranet\"}").value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0]["folder_id"].is_null());
    // Renaming the deleted folder is refused as unknown, so the deletion took effect for later
    // commands.
    expect_error(run("rename_folder", "{\"id\":" + quoted(work) + ",\"newName\":\"W\"}"),
                 "not_found", "Item not found");
    // An id that names no folder is no error.
    EXPECT_TRUE(
        run("delete_folder", "{\"id\":" + quoted(common::Uuid::new_v4().to_string()) + "}").ok());
}

TEST_F(VaultCommands, TheTrashPurgesByAgeWhenItIsListed) {
    const std::string old_item = save(login("Old"));
    const std::string recent = save(login("Recent"));
    ASSERT_TRUE(run("delete_item", "{\"id\":" + quoted(old_item) + "}").ok());
    advance_days(2);
    ASSERT_TRUE(run("delete_item", "{\"id\":" + quoted(recent) + "}").ok());
    advance_days(29);  // Old was deleted 31 days ago, Recent 29

    // Listing is what triggers the purge; no other command here asks for it. The age limit lies
    // somewhere between the 29 days that stay and the 31 that go.
    auto trash = run("list_trash");
    ASSERT_TRUE(trash.ok()) << trash.json;
    ASSERT_EQ(trash.value().size(), 1u);
    EXPECT_EQ(trash.value()[0]["id"].get<std::string>(), recent);
    // Old is gone from the table and not merely hidden from the answer.
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 1);
}

TEST_F(VaultCommands, RestoreAndPurgeTakeOnlyTrashedItems) {
    const std::string live = save(login("Live"));
    const std::string trashed = save(login("Trashed"));
    ASSERT_TRUE(run("delete_item", "{\"id\":" + quoted(trashed) + "}").ok());
    // The search leaves trashed items out, although their rows are still stored.
    EXPECT_EQ(run("search_items", "{\"query\":\"Trashed\"}").json, "[]");

    // A trashed item can still be read.
    auto read = run("get_item", "{\"id\":" + quoted(trashed) + "}");
    ASSERT_TRUE(read.ok()) << read.json;
    EXPECT_EQ(read.value()["name"].get<std::string>(), "Trashed");

    // The two commands report the same refusal under different codes, not_found for the restore
    // and database_error for the purge.
    expect_error(run("restore_item_from_trash", "{\"id\":" + quoted(live) + "}"), "not_found",
                 "Item not found");
    expect_error(run("purge_trash_item", "{\"id\":" + quoted(live) + "}"), "database_error",
                 "Item not found");
    // The refused purge must not have erased the live item.
    EXPECT_EQ(count("SELECT count(*) FROM vault_items WHERE deleted = 0"), 1);
    expect_error_prefix(run("purge_trash_item", "{\"id\":\"nope\"}"), "invalid_input",
                        "Invalid UUID: ");

    ASSERT_TRUE(run("restore_item_from_trash", "{\"id\":" + quoted(trashed) + "}").ok());
    // Restoring brings the item back everywhere at once: into the snapshot, into the search and
    // out of the trash.
    EXPECT_EQ(run("get_vault_snapshot").value()["items"].size(), 2u);
    EXPECT_EQ(run("search_items", "{\"query\":\"Trashed\"}").value().size(), 1u);
    EXPECT_EQ(run("list_trash").json, "[]");
}

TEST_F(VaultCommands, EmptyTrashErasesEveryTrashedItemAndCountsThem) {
    // An empty trash is a success that counts zero.
    EXPECT_EQ(run("empty_trash").json, "0");
    // Three items go to the trash while the clock stands still, so their time of deletion equals
    // the current time until the clock moves on below.
    for (int i = 0; i < 3; ++i) {
        const std::string id = save(login("Gone " + std::to_string(i)));
        ASSERT_TRUE(run("delete_item", "{\"id\":" + quoted(id) + "}").ok());
    }
    save(login("Kept"));
    clock_->advance_nanos(1'000);  // "deleted before now"
    EXPECT_EQ(run("empty_trash").json, "3");
    EXPECT_EQ(run("list_trash").json, "[]");
    // The live item survives; the trashed rows are erased, and no old versions may stay behind
    // them.
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM item_versions"), 0);
}

TEST_F(VaultCommands, ClipboardCopiesWithTheRequestedDelay) {
    const struct {
        std::string body;
        // The delays, in milliseconds, expected to be waiting after the copy; an empty list means
        // that no clearing is planned.
        std::vector<std::uint64_t> timers;
    } cases[] = {
        {"{\"text\":\"hunter2\"}", {30'000}},
        {"{\"text\":\"hunter2\",\"clearAfterSecs\":null}", {30'000}},
        {"{\"text\":\"hunter2\",\"clearAfterSecs\":20}", {20'000}},
        {"{\"text\":\"hunter2\",\"clearAfterSecs\":0}", {}},
        {"{\"text\":\"hunter2\",\"clearAfterSecs\":18446744073709551615}",
         {std::numeric_limits<std::uint64_t>::max()}},
    };
    for (const auto& c : cases) {
        // A new thread for every case, so that the delays read below come from this copy and not
        // from an earlier one.
        auto fresh = std::make_shared<testing::ManualClipboardThread>();
        state_->clipboard()->install(clipboard_, fresh);
        auto copied = run("clipboard_copy", c.body);
        ASSERT_TRUE(copied.ok()) << copied.json;
        EXPECT_EQ(copied.json, "null");
        EXPECT_EQ(clipboard_->text(), "hunter2");
        // An absent or null delay means 30 s, 20 s becomes 20'000 ms, and 0 leaves the text for
        // good. The largest 64-bit number of seconds would overflow when multiplied by 1000, so it
        // has to stop at the maximum and not wrap round to a short delay.
        EXPECT_EQ(fresh->pending_delays(), c.timers) << c.body;
    }

    // The 30 s default clears an untouched copy.
    state_->clipboard()->install(clipboard_, clipboard_thread_);
    ASSERT_TRUE(run("clipboard_copy", "{\"text\":\"code\"}").ok());
    // Exactly the delay is enough; the timer is due at 30'000 ms and not after it.
    clipboard_thread_->advance_ms(30'000);
    EXPECT_EQ(clipboard_->text(), std::nullopt);

    // An explicit clear empties the clipboard even when the text on it came from another program.
    clipboard_->write_from_elsewhere("theirs");
    EXPECT_EQ(run("clipboard_clear").json, "null");
    EXPECT_EQ(clipboard_->text(), std::nullopt);

    // A failure of the system clipboard has to reach the window as an error, or the user would
    // paste something old in the belief that the copy worked.
    clipboard_->fail_next_copy();
    expect_error(run("clipboard_copy", "{\"text\":\"x\"}"), "internal",
                 "NSPasteboard setString failed");
}

// "Paste Emergency Kit" reads the clipboard through the program: only a restore link
// comes back to the window, whatever else is on the clipboard stays there.
TEST_F(VaultCommands, OnlyARestoreLinkIsReadFromTheClipboard) {
    const std::string link =
        "corvane://"
        "restore?email=ada%40example.com&secret_key=A3-ABCDEF-GHJKLM-NPQRS-TVWXY-Z2345-6789A";
    // No clipboard text means an empty clipboard; the answer is the raw JSON expected back.
    const struct {
        std::optional<std::string> clipboard;
        std::string answer;
    } cases[] = {
        {link, "\"" + link + "\""},
        {"  \n" + link + "\n", "\"  \\n" + link + "\\n\""},
        {"CORVANE://RESTORE?email=a", "\"CORVANE://RESTORE?email=a\""},
        {"my bank password", "null"},
        {"corvane://reset-password?token=x", "null"},
        {"corvane://restor", "null"},
        {link + std::string(5000, 'x'), "null"},
        {std::nullopt, "null"},
    };
    // A link comes back exactly as it was found, outer spaces and line breaks included, and its
    // scheme and action match in any case. Other text, another action, a cut-off action and a text
    // thousands of characters too long all answer null, so nothing of them reaches the window.
    for (const auto& c : cases) {
        if (c.clipboard)
            clipboard_->write_from_elsewhere(*c.clipboard);
        else
            run("clipboard_clear");
        EXPECT_EQ(run("clipboard_read_restore_link").json, c.answer)
            << c.clipboard.value_or("(empty)");
    }
}

TEST_F(VaultCommands, IntegrityCheckFindsATamperedRow) {
    save(login("Tampered"));
    // The check passes first, so the later failure can be put down to the change made below.
    EXPECT_EQ(run("check_integrity").json, "true");

    // Another connection rewrites an index definition behind the engine's back, so the
    // index no longer matches the rows it indexes.
    {
        // Opened in a block of its own, so that this connection is closed before the session gets
        // a new one.
        auto other = storage::Database::open(dir_ / "vault.db", key_, clock_);
        ASSERT_TRUE(other) << other.error().message();
        // Changing the schema text does not rebuild the index: its entries still hold revisions
        // while its definition now says favorite.
        ASSERT_TRUE(other->execute_batch(
            "PRAGMA writable_schema = ON;"
            "UPDATE sqlite_schema SET sql = 'CREATE INDEX idx_vault_items_revision ON "
            "vault_items(favorite)' WHERE name = 'idx_vault_items_revision';"
            "PRAGMA writable_schema = OFF;"));
    }
    // A connection opened afterwards reads the altered definition from the file, where the old one
    // could still hold the schema it had loaded.
    state_->session()->set_db(storage::Database::open(dir_ / "vault.db", key_, clock_).value());
    // Damage is a result of the check and not an error of the command, so the answer is a plain
    // false.
    EXPECT_EQ(run("check_integrity").json, "false");
}

}  // namespace vault_commands_test
}  // namespace
}  // namespace corvane::desktop
