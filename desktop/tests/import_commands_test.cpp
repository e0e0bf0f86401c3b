// The import commands through the dispatcher, against a real vault in a temporary
// folder: the preview, the commit, a preview left without a commit, a commit that fails
// half-way, and the checks of the text and the column mapping.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/testing/command_harness.hpp"
#include "storage/database.hpp"

namespace corvane::desktop {
namespace {
namespace import_commands_test {

namespace json = common::json;

// Five columns. Rows in the tests need four commas to match it, and the expected errors quote that
// number.
constexpr std::string_view kChromeHeader = "name,url,username,password,note\n";

std::string read_file(const std::string& path) {
    // Binary mode keeps the line breaks as they are stored. The check below is an EXPECT because
    // ASSERT cannot be used in a function that returns a value; a missing file gives an empty
    // string and a failed test.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fixture(std::string_view name) {
    // The source folder comes from the build, so the tests do not depend on the directory they are
    // started in.
    return read_file(std::string(CORVANE_SOURCE_DIR) + "/core/import/tests/data/" +
                     std::string(name));
}

// The arguments of a data command; the mapping's JSON as it is sent, or none.
std::string args(std::string_view source, std::string_view content, std::string_view mapping = "") {
    // The content goes through the JSON writer, which escapes its quotes and line breaks. The
    // source and the mapping are inserted as they are, so a test can send a mapping no serialiser
    // would produce, such as one with a repeated key.
    std::string body = "{\"source\":\"" + std::string(source) +
                       "\",\"content\":" + json::write(std::string(content));
    // An empty mapping leaves the key out, which is a different request from sending null.
    if (!mapping.empty()) body += ",\"mapping\":" + std::string(mapping);
    return body + "}";
}

// The harness starts with a locked session, and the fixture leaves it so: a test that needs the
// vault calls unlock() first. Results are judged from two sides, by the reports the commands give
// and by SQL counts on the database underneath.
class ImportCommands : public testing::CommandHarness {
protected:
    // The keys and the database have to be in place before the session is unlocked with them.
    void unlock() {
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
    }

    // For queries that answer one row with one number; the first column is the result.
    std::int64_t count(std::string_view sql) {
        return state_->session()
            ->with_db([&](storage::Database& db) {
                return db.query_one(sql, [](const storage::Row& r) { return r.get_int64(0); });
            })
            .value();
    }
    // Runs SQL past the commands, which is how a test plants a fault in the database.
    void exec(std::string_view sql) {
        ASSERT_TRUE(state_->session()->with_db(
            [&](storage::Database& db) { return db.execute_batch(sql); }));
    }
    // Every table an import writes to, so that "nothing written" means exactly that.
    std::vector<std::int64_t> table_counts() {
        return {count("SELECT count(*) FROM vault_items"), count("SELECT count(*) FROM folders"),
                count("SELECT count(*) FROM sync_queue"),
                count("SELECT count(*) FROM item_versions"),
                count("SELECT count(*) FROM settings")};
    }

    void expect_error(const testing::Result& result, std::string_view code,
                      std::string_view message) {
        // Ends only this helper on failure, not the test that called it.
        ASSERT_FALSE(result.ok()) << result.json;
        const auto value = result.value();
        EXPECT_EQ(value["code"].get<std::string>(), code) << result.json;
        EXPECT_EQ(value["message"].get<std::string>(), message) << result.json;
    }

    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(37);
};

TEST_F(ImportCommands, PreviewReportsTheFileWithoutTheVault) {
    // Locked: a preview reads nothing of the session.
    const std::string csv = std::string(kChromeHeader) + "A,https://a,u,p,\nB,,,,\nx\n";
    // One row of each outcome. A has a username and a password and is importable; B has all five
    // fields but nothing beyond its name and is skipped; x has one field and fails. The header is
    // record 1, so the failing row is record 4.
    const auto preview = run("preview_import_data", args("chrome_csv", csv));
    ASSERT_TRUE(preview.ok()) << preview.json;
    // The whole text is compared, so a renamed, moved or added key shows up here.
    EXPECT_EQ(
        preview.json,
        "{\"collections_importable\":0,\"collections_created\":0,\"importable\":1,"
        "\"imported\":0,\"skipped\":1,\"failed\":1,\"error_examples\":[\"Parse error: CSV "
        "record 4 (line 4): found 1 field, but the header row has 5\"],\"warnings\":0,"
        "\"warning_examples\":[],\"attachments_omitted\":0,\"new_items\":1,"
        "\"existing_items\":0,\"deleted_items\":0,\"restored_items\":0,"
        "\"hierarchy_mismatches\":0,\"realigned_items\":0,\"new_collections\":0,"
        "\"existing_collections\":0,\"deleted_collections\":0,\"restored_collections\":0,"
        "\"contents\":[{\"kind\":\"login\",\"count\":1,\"titles\":[\"A\"]}],"
        "\"error_texts\":[\"Parse error: CSV record 4 (line 4): found 1 field, but the header "
        "row has 5\"],\"warning_texts\":[]}");
    // A mapping sent with a fixed flavour is ignored, even one that would be refused.
    const auto ignored = run("preview_import_data", args("chrome_csv", csv, "{\"name\":\"no\"}"));
    EXPECT_EQ(ignored.json, preview.json);

    // The same text that could be previewed cannot be committed while locked, since a commit needs
    // the vault.
    expect_error(run("commit_import_data", args("chrome_csv", csv)), "internal", "Not unlocked");
}

TEST_F(ImportCommands, CommitWritesTheItemsAndAPreviewAloneWritesNothing) {
    unlock();
    const std::string content = fixture("bitwarden.json");
    // Taken before the preview, so that the comparison after it covers the preview alone.
    const auto before = table_counts();
    const auto preview = run("preview_import_data", args("bitwarden_json", content));
    ASSERT_TRUE(preview.ok()) << preview.json;
    EXPECT_EQ(preview.value()["importable"], 6);
    // The count of imported items tells what was written, so it stays 0 in a preview however many
    // items are importable.
    EXPECT_EQ(preview.value()["imported"], 0);
    EXPECT_EQ(preview.value()["collections_importable"], 2);
    // Read by position, so the order of the kinds in the report is checked along with the entry.
    EXPECT_EQ(preview.value()["contents"][2],
              common::json::parse(R"({"kind":"credit_card","count":1,"titles":["Visa"]})").value());
    // The preview is left without a commit, as when the user cancels: nothing changed.
    EXPECT_EQ(table_counts(), before);
    EXPECT_TRUE(run("get_vault_snapshot").value()["items"].empty());

    // The text is sent again in full: the commit works from its own arguments and not from an
    // earlier preview.
    const auto commit = run("commit_import_data", args("bitwarden_json", content));
    ASSERT_TRUE(commit.ok()) << commit.json;
    const auto report = commit.value();
    EXPECT_EQ(report["importable"], 6);
    EXPECT_EQ(report["imported"], 6);
    EXPECT_EQ(report["new_items"], 6);
    // A login, a card, an identity, a note, custom fields, a folder and a favourite: all
    // of it has a place, so nothing is reported left out.
    EXPECT_EQ(report["warnings"], 0);
    EXPECT_EQ(report["collections_created"], 2);
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 6);

    const auto snapshot = run("get_vault_snapshot").value();
    ASSERT_EQ(snapshot["items"].size(), 6U);
    ASSERT_EQ(snapshot["folders"].size(), 2U);
    std::string work_id;
    // The ids are not known beforehand, so the folder is found by its name. If it were missing,
    // work_id would stay empty and the comparison with GitHub's folder below would fail.
    for (const auto& folder : snapshot["folders"]) {
        if (folder["name"] == "Work") work_id = folder["id"].get<std::string>();
    }
    std::string github_id;
    std::string card_id;
    // Looked up by name, so the test does not depend on the order of the rows.
    for (const auto& row : snapshot["items"]) {
        if (row["name"] == "GitHub") {
            github_id = row["id"].get<std::string>();
            EXPECT_EQ(row["favorite"], true);
            EXPECT_EQ(row["folder_id"], work_id);
        }
        if (row["name"] == "Visa") card_id = row["id"].get<std::string>();
    }
    const auto card = run("get_item", "{\"id\":\"" + card_id + "\"}").value();
    EXPECT_EQ(card["item_type"], "credit_card");
    // The indices are part of the check: the card number has to be the third field of the first
    // section.
    EXPECT_EQ(card["sections"][0]["fields"][2]["value"], "4111111111111111");
    const auto github = run("get_item", "{\"id\":\"" + github_id + "\"}").value();
    EXPECT_EQ(github["sections"][1]["fields"][0]["value"], "1234");  // the custom PIN
    EXPECT_EQ(github["sections"][0]["fields"][4]["value"],
              "otpauth://totp/GitHub?secret=JBFHX9CSUMMI2IFV");
    // dump() writes the value as a JSON string with its quotes and escapes, so none are added
    // around it.
    const auto code =
        run("generate_totp",
            "{\"secretUri\":" + github["sections"][0]["fields"][4]["value"].dump() + "}");
    ASSERT_TRUE(code.ok()) << code.json;
    // The URI names no number of digits, so the usual six apply. The code itself changes with the
    // time, so only its length is checked.
    EXPECT_EQ(code.value().get<std::string>().size(), 6U);
    // The imported items have to be searchable at once, without a new unlock.
    EXPECT_EQ(run("search_items", "{\"query\":\"github\"}").value().size(), 1U);
}

TEST_F(ImportCommands, ACommitOfWhatTheVaultHoldsWritesNothingAndSaysSo) {
    unlock();
    const std::string csv = fixture("chrome.csv");
    const auto first = run("commit_import_data", args("chrome_csv", csv));
    ASSERT_TRUE(first.ok()) << first.json;
    EXPECT_EQ(first.value()["imported"], 5);
    // Counted after the first commit, as the mark the second one must not move.
    const auto items = count("SELECT count(*) FROM vault_items");

    // The same five rows again. They are still importable, but all of them now count as existing
    // and none as new, so nothing is written.
    const auto again = run("commit_import_data", args("chrome_csv", csv));
    ASSERT_TRUE(again.ok()) << again.json;
    EXPECT_EQ(again.value()["importable"], 5);
    EXPECT_EQ(again.value()["imported"], 0);
    EXPECT_EQ(again.value()["new_items"], 0);
    EXPECT_EQ(again.value()["existing_items"], 5);
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), items);
}

TEST_F(ImportCommands, ACommitThatFailsHalfWayLeavesTheVaultAsItWas) {
    unlock();
    // Four different usernames make four items. The trigger looks at the rows already there before
    // each insert: it sees 0, then 1, and at the third insert 2, where it aborts. Two items have
    // been written by then and must be taken back.
    const std::string csv = std::string(kChromeHeader) + "A,,u1,p,\nB,,u2,p,\nC,,u3,p,\nD,,u4,p,\n";
    // The third row written fails, inside the one transaction of the commit.
    exec(
        "CREATE TRIGGER fail_half_way BEFORE INSERT ON vault_items "
        "WHEN (SELECT count(*) FROM vault_items) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    // Taken after the trigger is in place and before the commit, so it describes an empty vault.
    const auto before = table_counts();
    const auto failed = run("commit_import_data", args("chrome_csv", csv));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.value()["code"], "internal");
    EXPECT_NE(failed.value()["message"].get<std::string>().find("injected failure"),
              std::string::npos)
        << failed.json;
    // The two rows that went in before the failure are gone again, and so is whatever was written
    // to the other tables along with them.
    EXPECT_EQ(table_counts(), before);
    // The snapshot and the search are asked as well, since the table counts do not show what those
    // commands would answer.
    EXPECT_TRUE(run("get_vault_snapshot").value()["items"].empty());
    EXPECT_TRUE(run("search_items", "{\"query\":\"\"}").value().empty());

    // With the fault removed the same text imports all four rows. Anything left from the failed
    // try would show up here as an existing item and lower the number.
    exec("DROP TRIGGER fail_half_way");
    const auto retried = run("commit_import_data", args("chrome_csv", csv));
    ASSERT_TRUE(retried.ok()) << retried.json;
    EXPECT_EQ(retried.value()["imported"], 4);
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 4);
}

TEST_F(ImportCommands, TheTextIsCheckedBeforeItIsParsed) {
    unlock();
    const std::string row = "A,,u,p,\n";
    std::string exactly_limit = std::string(kChromeHeader) + "A,,u,";
    // Fills the password so that the text ends exactly on the limit of 33554432 bytes. The header
    // has 32 bytes and the start of the row 5; with 2 kept for the closing comma and line break,
    // 33554393 letters are needed.
    exactly_limit += std::string(33'554'432 - exactly_limit.size() - 2, 'p') + ",\n";
    std::string rows_limit(kChromeHeader);
    // The rows are identical and still count one by one, so this text holds exactly 100000 items;
    // the header is not one of them. One more row goes over the limit.
    for (int i = 0; i < 100'000; ++i) rows_limit += row;
    // The good row at the end matters: with the seven bad ones alone the text would be refused as
    // a whole, and there would be no report to look at.
    const std::string seven_errors = std::string(kChromeHeader) + "1\n2\n3\n4\n5\n6\n7\n" + row;

    const struct {
        std::string_view name;
        std::string content;
        std::string_view error;
    } refused[] = {
        // One of each kind of refusal; the whole table of the checks is core's.
        {"only blanks and line breaks", " \r\n\t\n  ", "Import file is empty"},
        {"one item over the limit", rows_limit + row, "Import contains more than 100000 items"},
        {"every row failed", std::string(kChromeHeader) + "x\ny,z\n",
         "Parse error: CSV record 2 (line 2): found 1 field, but the header row has 5"},
    };
    // Both commands must refuse with the same code and message, so that a commit without a preview
    // is checked just as strictly.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        expect_error(run("preview_import_data", args("chrome_csv", r.content)), "invalid_input",
                     r.error);
        expect_error(run("commit_import_data", args("chrome_csv", r.content)), "invalid_input",
                     r.error);
    }
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 0);

    const auto at_limit = run("preview_import_data", args("chrome_csv", exactly_limit));
    // Only the start of the answer is printed on failure, to keep a very long one out of the test
    // log.
    EXPECT_EQ(at_limit.value()["importable"], 1) << at_limit.json.substr(0, 300);
    const auto most_items = run("preview_import_data", args("chrome_csv", rows_limit));
    EXPECT_EQ(most_items.value()["importable"], 100'000);

    const auto errors = run("preview_import_data", args("chrome_csv", seven_errors)).value();
    EXPECT_EQ(errors["failed"], 7);
    // All seven failures are counted, but only the first five are quoted. The bad rows are records
    // 2 to 8, so the example at index 4 is record 6.
    ASSERT_EQ(errors["error_examples"].size(), 5U);
    EXPECT_EQ(errors["error_examples"][4],
              "Parse error: CSV record 6 (line 6): found 1 field, but the header row has 5");

    // A header without rows is a valid preview with nothing in it, unlike a text in which every
    // row failed. Only the commit refuses it, because there is nothing to write.
    const auto header_only = run("preview_import_data", args("chrome_csv", kChromeHeader));
    ASSERT_TRUE(header_only.ok()) << header_only.json;
    EXPECT_EQ(header_only.value()["importable"], 0);
    EXPECT_EQ(header_only.value()["failed"], 0);
    expect_error(run("commit_import_data", args("chrome_csv", kChromeHeader)), "invalid_input",
                 "No importable items found");
}

TEST_F(ImportCommands, TheColumnMappingIsCheckedInItsOrder) {
    unlock();
    const std::string csv = "Site,Login,Secret,Code\nExample,ada,pw,\n";
    const struct {
        std::string_view name;
        std::string content;
        std::string_view mapping;  // empty: no mapping key at all
        std::string_view error;
    } refused[] = {
        // The mapping as the interface sends it; the whole table of the checks is core's.
        {"no mapping", csv, "", "CSV mapping is required"},
        {"a null mapping", csv, "null", "CSV mapping is required"},
        {"a blank username is not mapped", csv, R"({"username":"  \t","name":"Site"})",
         "Map at least one username, password, or TOTP column"},
        {"one column mapped twice", csv, R"({"username":"Login","password":"Login"})",
         "CSV column is mapped more than once: Login"},
    };
    // Leaving the mapping out and sending null give the same refusal. A username of blanks counts
    // as not mapped, which leaves only the name, and a name alone is not enough.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        expect_error(run("preview_import_data", args("generic_csv", r.content, r.mapping)),
                     "invalid_input", r.error);
    }

    // The six values in order are a mapping too; blank ones map nothing.
    const auto committed = run(
        "commit_import_data", args("generic_csv", csv, R"(["Site","Login","Secret"," ",null,""])"));
    ASSERT_TRUE(committed.ok()) << committed.json;
    EXPECT_EQ(committed.value()["imported"], 1);
    const auto snapshot = run("get_vault_snapshot").value();
    ASSERT_EQ(snapshot["items"].size(), 1U);
    // The mapping gives Site first and Login second, so the name comes from the one and the
    // subtitle from the other.
    EXPECT_EQ(snapshot["items"][0]["name"], "Example");
    EXPECT_EQ(snapshot["items"][0]["subtitle"], "ada");

    // What the dispatcher itself refuses never reaches the command.
    for (const std::string& body :
         {args("csv", csv), args("generic_csv", csv, R"({"username":"Login","username":"Site"})"),
          std::string("{\"source\":\"chrome_csv\"}")}) {
        // An unknown source, a key given twice in the mapping, and a request without its content.
        SCOPED_TRACE(body);
        const auto refused_args = run("preview_import_data", body);
        ASSERT_FALSE(refused_args.ok());
        // Such a refusal is a bare string, while an error from the command itself is an object
        // with a code and a message.
        EXPECT_TRUE(refused_args.value().is_string()) << refused_args.json;
    }
}

TEST_F(ImportCommands, CsvHeadersAnswersTheColumnNames) {
    const auto headers =
        run("csv_headers", "{\"content\":\"\\uFEFFname, url ,\\\"a,b\\\"\\nx,y,z\"}");
    ASSERT_TRUE(headers.ok()) << headers.json;
    // The byte order mark is dropped and the quotes around the last name are removed, with the
    // comma inside kept. The blanks around url stay, so a mapping has to name the column with
    // them.
    EXPECT_EQ(headers.json, "[\"name\",\" url \",\"a,b\"]");
    // Empty text is no error here, although the import commands refuse it.
    EXPECT_EQ(run("csv_headers", "{\"content\":\"\"}").json, "[]");
    // The same parser rule shows as an error of the command: the quote opened before b is never
    // closed.
    expect_error(run("csv_headers", "{\"content\":\"a,\\\"b\"}"), "invalid_input",
                 "CSV record 1 (line 1): a quoted field is not closed before the end of the file");
}

}  // namespace import_commands_test
}  // namespace
}  // namespace corvane::desktop
