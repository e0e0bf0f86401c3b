// The state survives: a restart on the same data folder keeps accounts, tokens
// and the vault, and a server killed with SIGKILL in the middle of pushes has
// lost none of the changes it answered as accepted, nor any attachment chunk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "cloud/sqlite.hpp"
#include "cloud/tests/child.hpp"
#include "cloud/tests/fixture.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud::testing {
namespace {
namespace persistence_test {

namespace fs = std::filesystem;

// Follows one account across two servers that use the same folder in turn. The session from the
// first server is held outside its block, so the second server is tested with tokens it never
// issued itself.
TEST(Persistence, ARestartOnTheSameFolderKeepsAccountsTokensAndTheVault) {
    common::testing::TempDir folder;
    SignedIn session;
    std::string recovery_doubled = kOtherDoubled;
    {
        // Lives in its own block so that it is destroyed, and has let go of the folder, before the
        // second server opens it.
        TestServer first({}, folder.path());
        register_account(first.port(), "ann@example.com");
        session = sign_in(first.port(), "ann@example.com", kHash, "Laptop");
        ASSERT_EQ(push(first.port(), session.access_token,
                       push_body({{item_json(uuid_text(1), 3), 0}}, {folder_json(uuid_text(9))}))
                      .status,
                  200u);
        ASSERT_TRUE(first.set_key_generation("ann@example.com", 1));
    }
    EXPECT_TRUE(fs::exists(folder.path() / kDatabaseFile));
    TestServer second({}, folder.path());
    // No sign-in comes before this pull: the access token is the first server's, so a 200 means
    // that what the token is checked against has survived too.
    const auto page = pull(second.port(), session.access_token, 0);
    ASSERT_EQ(page.status, 200u) << page.body;
    const auto body = page.json();
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["data"], byte_array(40, 3));
    EXPECT_EQ(body["folders"].size(), 1u);
    // The item and the folder went up in one push and together moved the revision from 0 to 1: the
    // count goes up per push, not per change.
    EXPECT_EQ(body["current_revision"], 1);
    const auto refreshed = send(second.port(), "POST", "/auth/refresh",
                                common::json::dump(Json{{"refresh_token", session.refresh_token}}));
    EXPECT_EQ(refreshed.status, 200u);
    EXPECT_EQ(sign_in(second.port(), "ann@example.com").answer["enc_vault_key"], byte_array(60, 2));
    const auto devices = second.devices("ann@example.com");
    ASSERT_TRUE(devices);
    // One sign-in on each server makes two devices. The laptop is expected first, and its sync
    // time must be set, as it is the device whose token pushed and pulled.
    EXPECT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].name, "Laptop");
    EXPECT_TRUE((*devices)[0].last_sync);
}

// Builds a database by hand from the stored first schema and one account row, then lets the server
// open it and bring it up to the present schema.
TEST(Persistence, AFolderOfTheFirstSchemaOpensWithItsAccountsAndTokens) {
    common::testing::TempDir folder;
    {
        std::ifstream file(std::string(CORVANE_TEST_DATA_DIR) + "/schema_v1.sql");
        // The extra parentheses round the first iterator matter: without them the line would
        // declare a function instead of reading the file into a string.
        const std::string schema((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
        // A file that can't be opened reads as an empty string, and running empty SQL would not
        // fail, so the mistake is caught here.
        ASSERT_FALSE(schema.empty());
        auto db = Connection::open((folder.path() / kDatabaseFile).string());
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->exec(schema.c_str()));
        // VALUES without column names fills the columns by position, so the list must keep the
        // column order of schema_v1.sql. Inside x'..' two hex digits make one byte: 64 digits give
        // a blob of 32 bytes.
        const std::string account =
            std::string("INSERT INTO accounts VALUES(1, 'ann@example.com', '") + kDoubled +
            "', x'01', 'argon2id', 65536, 3, 4, x'02', x'03', x'04', x'" + std::string(64, '5') +
            "', x'" + std::string(64, '6') + "', x'" + std::string(64, '7') +
            "', 1, 0, '123456', 0, '2024-05-01T08:15:30Z')";
        ASSERT_TRUE((*db)->exec(account.c_str()));
    }
    TestServer server({}, folder.path());
    const auto session = sign_in(server.port(), "ann@example.com");
    EXPECT_EQ(session.answer["key_generation"], 1);
    // The code of the earlier build was never mailed: it counts as expired.
    EXPECT_EQ(send(server.port(), "POST", "/auth/verify-email",
                   R"({"code":"123456","email":"ann@example.com"})")
                  .status,
              400u);
    // A failed prepare, a failed step and an absent row all end in the empty string, so the
    // comparison below fails plainly instead of reading from a row that isn't there.
    const auto version = server.call([](Service& s) {
        auto row =
            s.store().connection().prepare("SELECT value FROM meta WHERE key = 'schema_version'");
        return row && (*row)->step().value_or(false) ? (*row)->text(0) : std::string();
    });
    // The upgrade has to end at the present schema version, so a change that raises that version
    // must raise this literal as well.
    EXPECT_EQ(version, "4");
}

TEST(Persistence, TheProgramStopsCleanlyOnSigterm) {
    common::testing::TempDir folder;
    Child child(folder.path());
    ASSERT_NE(child.port(), 0);
    register_account(child.port(), "ann@example.com");
    child.kill(SIGTERM);
    // WIFEXITED is true only if the process ended by itself. Had the signal's default action
    // killed it, this would be false and the exit code below would mean nothing.
    EXPECT_TRUE(WIFEXITED(child.exit_status()));
    EXPECT_EQ(WEXITSTATUS(child.exit_status()), 0);
    Child again(folder.path());
    EXPECT_EQ(sign_in(again.port(), "ann@example.com").answer["key_generation"], 1);
}

// Runs three rounds of start, push and kill on one folder, noting what was answered and what was
// cut off, then compares both records with what a fourth process reads back.
TEST(Persistence, AKilledServerLosesNoChangeItAccepted) {
    common::testing::TempDir folder;
    std::map<std::string, std::uint8_t> accepted;   // id -> the data byte pushed
    std::vector<std::set<std::string>> unanswered;  // the pushes cut off by a kill
    // Runs on through all rounds, so no id is pushed twice and an item found at the end belongs to
    // exactly one push.
    unsigned next_id = 0;
    std::string email = "ann@example.com";
    for (int round = 0; round < 3; ++round) {
        Child child(folder.path());
        ASSERT_NE(child.port(), 0);
        if (round == 0) register_account(child.port(), email);
        const auto session = sign_in(child.port(), email);

        // The two atomics are what the threads share while both run. The plain containers accepted
        // and cut_off are written by the pusher and read here only after the join.
        std::atomic<bool> in_flight{false};
        std::atomic<int> answered{0};
        std::set<std::string> cut_off;
        std::thread pusher([&] {
            for (;;) {
                std::vector<std::pair<Json, std::int64_t>> changes;
                std::set<std::string> ids;
                // Stays within 1 to 250, so it fits a byte and is never 0. With 50 ids a push, the
                // first gets 1, the second 51, and the sixth is back at 1; neighbouring pushes
                // always differ.
                const auto fill = static_cast<std::uint8_t>(1 + next_id % 250);
                for (int i = 0; i < 50; ++i) {
                    const std::string id = uuid_text(++next_id);
                    Json item = item_json(id, fill);
                    // Makes the push heavy, 50 times 2048 or 102,400 data bytes before JSON
                    // encoding, which gives the kill a wider window to land in.
                    item["data"] = byte_array(2048, fill);
                    changes.emplace_back(std::move(item), 0);
                    ids.insert(id);
                }
                const std::string body = common::json::dump(push_body(changes));
                auto headers = bearer(session.access_token);
                headers.emplace_back("x-key-generation", "1");
                // Raised only once the body is built, so the flag covers the exchange with the
                // server and not the preparation.
                in_flight = true;
                const auto reply = send(child.port(), "POST", "/sync", body, headers);
                in_flight = false;
                if (reply.status != 200) {
                    cut_off = ids;
                    return;
                }
                const Json answer = reply.json();
                // Taken from the ids the server names in its answer, not from those sent: the
                // promise under test covers just what it confirmed.
                for (const auto& id : answer["accepted"]) accepted[id.get<std::string>()] = fill;
                ++answered;
            }
        });
        // Kill while a push is on its way, after a few went through.
        while (answered < 2 + round || !in_flight) std::this_thread::yield();
        // Rounds wait for 2, 3 and 4 answers. The flag is a snapshot, so the kill may still land
        // before the server has read the push or after it has answered; the checks at the end
        // allow for either.
        child.kill(SIGKILL);
        pusher.join();
        unanswered.push_back(cut_off);
    }

    Child last(folder.path());
    ASSERT_NE(last.port(), 0);
    const auto session = sign_in(last.port(), email);
    std::map<std::string, Json> stored;
    // Holds the revision and id of the last item read. The id is needed beside the revision
    // because several items can share one revision, and a page may end among them.
    std::optional<std::pair<std::int64_t, std::string>> after;
    for (;;) {
        const auto page = pull(last.port(), session.access_token, 0, 500, after).json();
        for (const auto& item : page["items"]) stored[item["id"].get<std::string>()] = item;
        if (!page.value("has_more", false)) break;
        const auto& tail = page["items"].back();
        after.emplace(tail["revision"].get<std::int64_t>(), tail["id"].get<std::string>());
    }
    // Keeps the loop below from passing on next to nothing: at least 2 + 3 + 4 pushes of 50 were
    // answered, so 450 ids are expected and 300 is a floor well under that.
    ASSERT_GE(accepted.size(), 300u);
    for (const auto& [id, fill] : accepted) {
        const auto found = stored.find(id);
        ASSERT_NE(found, stored.end()) << "accepted change lost: " << id;
        EXPECT_EQ(found->second["data"], byte_array(2048, fill)) << id;
    }
    // A push cut off by the kill landed whole or not at all.
    for (const auto& ids : unanswered) {
        // Each id counts 0 or 1. All 50 present is as valid as none: the server may have committed
        // the push and died before its answer got out.
        std::size_t present = 0;
        for (const auto& id : ids) present += stored.count(id);
        EXPECT_TRUE(present == 0 || present == ids.size()) << present << " of " << ids.size();
    }
}

// A chunk answered 204 is kept through a kill that comes while the next one is
// on its way; the one cut off is stored whole or not at all.
TEST(Persistence, AKilledServerKeepsEveryAttachmentChunkItAccepted) {
    common::testing::TempDir folder;
    const std::string email = "ann@example.com";
    constexpr std::int32_t kChunks = 100;
    constexpr std::size_t kChunkBytes = 256 * 1024;
    // With 100 chunks the fill runs from 1 to 100 without repeating, so a chunk stored under
    // another's index would show in its content.
    const auto chunk = [](std::int32_t i) {
        return std::string(kChunkBytes, static_cast<char>(1 + i % 250));
    };
    const auto target = [](const std::string& id, std::int32_t i) {
        return "/sync/attachments/" + id + "/chunks/" + std::to_string(i);
    };
    std::string id;
    std::vector<std::int32_t> accepted;
    {
        Child child(folder.path());
        ASSERT_NE(child.port(), 0);
        register_account(child.port(), email);
        const auto session = sign_in(child.port(), email);
        // The declared size is the exact product, 262,144 times 100 or 26,214,400 bytes. The item
        // named here was never pushed, and the create is still answered 201.
        const Json create{{"item_id", uuid_text(1)},
                          {"filename_encrypted", byte_array(50, 1)},
                          {"size_bytes", static_cast<std::int64_t>(kChunkBytes) * kChunks},
                          {"chunk_count", kChunks},
                          {"enc_attachment_key", byte_array(78, 2)}};
        const auto made = send(child.port(), "POST", "/sync/attachments",
                               common::json::dump(create), bearer(session.access_token));
        ASSERT_EQ(made.status, 201u) << made.body;
        id = made.json()["attachment_id"].get<std::string>();

        std::atomic<bool> in_flight{false};
        // Ends the wait below if the upload stops early, be it by a refusal or by reaching the
        // last chunk; without it the main thread could wait for good.
        std::atomic<bool> finished{false};
        std::atomic<int> answered{0};
        std::thread uploader([&] {
            for (std::int32_t i = 0; i < kChunks; ++i) {
                in_flight = true;
                const auto reply = send(child.port(), "POST", target(id, i), chunk(i),
                                        bearer(session.access_token));
                in_flight = false;
                if (reply.status != 204) break;
                accepted.push_back(i);
                ++answered;
            }
            finished = true;
        });
        while (!finished && (answered < 5 || !in_flight)) std::this_thread::yield();
        child.kill(SIGKILL);
        uploader.join();
    }
    ASSERT_GE(accepted.size(), 5u);
    // At least one chunk must remain unanswered, or the kill hit an idle server and the test would
    // show nothing.
    ASSERT_LT(accepted.size(), static_cast<std::size_t>(kChunks)) << "the kill came too late";

    Child last(folder.path());
    ASSERT_NE(last.port(), 0);
    const auto session = sign_in(last.port(), email);
    const auto status = send(last.port(), "GET", "/sync/attachments/" + id + "/status", {},
                             bearer(session.access_token))
                            .json();
    std::set<std::int32_t> stored;
    for (const auto& index : status["uploaded_chunks"]) stored.insert(index.get<std::int32_t>());
    for (const std::int32_t i : accepted) EXPECT_TRUE(stored.contains(i)) << "chunk lost: " << i;
    // The uploader sends one chunk at a time, so at most one can be stored without an answer: with
    // chunks 0 to 6 accepted, 7 or 8 may be found.
    EXPECT_LE(stored.size(), accepted.size() + 1);
    for (const std::int32_t i : stored) {
        const auto got = send(last.port(), "GET", target(id, i), {}, bearer(session.access_token));
        ASSERT_EQ(got.status, 200u) << i;
        // Compared inside EXPECT_TRUE so that a failure reports the length instead of printing two
        // strings of 256 KiB.
        EXPECT_TRUE(got.body == chunk(i))
            << "chunk " << i << " holds " << got.body.size() << " bytes";
    }
    // Fills the gaps under a new session, which shows that the upload can go on after the crash
    // and that the commit then finds the full set.
    for (std::int32_t i = 0; i < kChunks; ++i) {
        if (stored.contains(i)) continue;
        ASSERT_EQ(
            send(last.port(), "POST", target(id, i), chunk(i), bearer(session.access_token)).status,
            204u);
    }
    EXPECT_EQ(send(last.port(), "POST", "/sync/attachments/" + id + "/commit", "{}",
                   bearer(session.access_token))
                  .status,
              200u);
}

}  // namespace persistence_test
}  // namespace
}  // namespace corvane::cloud::testing
