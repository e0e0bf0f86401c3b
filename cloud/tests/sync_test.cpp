// The sync store over HTTP: pull paging with cursors, push acceptance and
// conflicts, the key-generation check, isolation between accounts, and the
// injectable paging faults.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/tests/fixture.hpp"
#include "common/log.hpp"

namespace corvane::cloud::testing {
namespace {
namespace sync_test {

// Every test gets its own server, starting at revision 0, and one account signed in twice: a and b
// are two devices, so what one pushes can be read through the other.
class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        register_account(server.port(), "ann@example.com");
        a = sign_in(server.port(), "ann@example.com");
        b = sign_in(server.port(), "ann@example.com");
    }
    Json pushed(const std::string& token, const Json& body, unsigned status = 200) {
        const auto reply = push(server.port(), token, body);
        EXPECT_EQ(reply.status, status) << reply.body;
        return reply.json();
    }
    // Every page from `since`, following the cursors.
    std::vector<Json> pages(const std::string& token, std::int64_t since, std::size_t limit) {
        std::vector<Json> out;
        // Empty for the first request, then the revision and id of the last item received. Both
        // are needed, because all items of one push share a revision.
        std::optional<std::pair<std::int64_t, std::string>> after;
        // The bound keeps a service that always reports more from hanging the test.
        for (int guard = 0; guard < 100; ++guard) {
            const auto reply = pull(server.port(), token, since, limit, after);
            EXPECT_EQ(reply.status, 200u) << reply.body;
            out.push_back(reply.json());
            const Json& page = out.back();
            if (!page.value("has_more", false)) break;
            // A page with has_more must hold an item here, as its last one makes the cursor. The
            // values are copied out, because the next push_back may move the pages.
            const Json& last = page["items"].back();
            after.emplace(last["revision"].get<std::int64_t>(), last["id"].get<std::string>());
        }
        return out;
    }
    TestServer server;
    SignedIn a;
    SignedIn b;
};

// With a limit of 2, ids 5, 2, 9 at revision 1 and 1, 7 at revision 2 come back as 2, 5 then 9, 1
// then 7. The middle page crosses from one revision to the next, which a cursor of revision or id
// alone could not follow.
TEST_F(Sync, PullPagesFollowRevisionThenIdWithFoldersOnTheLastPage) {
    // Ids pushed out of order; one push is one revision.
    pushed(a.access_token, push_body({{item_json(uuid_text(5)), 0},
                                      {item_json(uuid_text(2)), 0},
                                      {item_json(uuid_text(9)), 0}},
                                     {folder_json(uuid_text(100))}));
    pushed(a.access_token, push_body({{item_json(uuid_text(1)), 0}, {item_json(uuid_text(7)), 0}},
                                     {folder_json(uuid_text(101))}));

    const auto walked = pages(b.access_token, 0, 2);
    ASSERT_EQ(walked.size(), 3u);
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& page : walked) {
        EXPECT_EQ(page["current_revision"], 2);
        for (const auto& item : page["items"])
            order.emplace_back(item["revision"].get<std::int64_t>(), item["id"].get<std::string>());
    }
    // Id 1 comes after id 9 because its push was the later one; ids decide only within a revision.
    const std::vector<std::pair<std::int64_t, std::string>> expected = {{1, uuid_text(2)},
                                                                        {1, uuid_text(5)},
                                                                        {1, uuid_text(9)},
                                                                        {2, uuid_text(1)},
                                                                        {2, uuid_text(7)}};
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(walked[0]["folders"].empty());
    EXPECT_TRUE(walked[1]["folders"].empty());
    ASSERT_EQ(walked[2]["folders"].size(), 2u);
    EXPECT_EQ(walked[2]["has_more"], false);

    // From revision 1 on only the second push comes back, folders included.
    const auto later = pages(b.access_token, 1, 500);
    // since_revision excludes the revision it names, so the three items and the folder of the
    // first push are left out.
    ASSERT_EQ(later.size(), 1u);
    ASSERT_EQ(later[0]["items"].size(), 2u);
    ASSERT_EQ(later[0]["folders"].size(), 1u);
    EXPECT_EQ(later[0]["folders"][0]["id"], uuid_text(101));
    EXPECT_EQ(later[0]["folders"][0]["revision"], 2);

    // The forced page size caps what the client asked for.
    server.force_page_size(3);
    const auto forced = pages(b.access_token, 0, 500);
    ASSERT_EQ(forced.size(), 2u);
    EXPECT_EQ(forced[0]["items"].size(), 3u);
    EXPECT_EQ(forced[1]["items"].size(), 2u);

    // Asking from the newest revision gives empty lists rather than missing fields; the whole body
    // is compared, so an extra field fails too.
    const auto empty = pull(server.port(), b.access_token, 2).json();
    EXPECT_EQ(empty, (Json{{"items", Json::array()},
                           {"folders", Json::array()},
                           {"current_revision", 2},
                           {"has_more", false}}));
}

// Each change names the revision its edit was based on. The service accepts it when that is the
// item's current revision or the item is new to it, and otherwise leaves its own copy alone and
// answers with a conflict.
TEST_F(Sync, PushAcceptsNewAndCurrentChangesAndReportsStaleOnesAsConflicts) {
    const std::string x = uuid_text(1);
    auto first = pushed(a.access_token, push_body({{item_json(x, 1), 0}}));
    EXPECT_EQ(
        first,
        (Json{{"accepted", Json::array({x})}, {"conflicts", Json::array()}, {"new_revision", 1}}));
    // B edits from revision 1, where x now stands, so this is accepted and moves x to revision 2.
    auto second = pushed(b.access_token, push_body({{item_json(x, 2), 1}}));
    EXPECT_EQ(second["accepted"], Json::array({x}));
    EXPECT_EQ(second["new_revision"], 2);

    // A's edit was made on revision 1, which is no longer current.
    const Json stale_item = item_json(x, 3);
    auto stale = pushed(a.access_token, push_body({{stale_item, 1}}));
    EXPECT_TRUE(stale["accepted"].empty());
    EXPECT_EQ(stale["new_revision"], 2);
    ASSERT_EQ(stale["conflicts"].size(), 1u);
    const Json& conflict = stale["conflicts"][0];
    EXPECT_EQ(conflict["item_id"], x);
    EXPECT_EQ(conflict["server_item"]["revision"], 2);
    // The data bytes are filled with the second argument of item_json, so 2 here proves that B's
    // edit survived A's stale push.
    EXPECT_EQ(conflict["server_item"]["data"], byte_array(40, 2));
    EXPECT_EQ(conflict["client_item"], stale_item);
    EXPECT_TRUE(conflict["detected_at"].get<std::string>().ends_with("Z"));

    // An item the service never had cannot conflict, whatever its base; a
    // folder is always taken and a deleted one stays as a tombstone.
    auto mixed =
        pushed(a.access_token, push_body({{item_json(uuid_text(2), 4), 7}, {stale_item, 1}},
                                         {folder_json(uuid_text(50), 9, true)}));
    // One push can be split: the unknown item passes with base 7 while the stale one conflicts
    // again. The accepted item and the folder share the single new revision 3.
    EXPECT_EQ(mixed["accepted"], Json::array({uuid_text(2)}));
    EXPECT_EQ(mixed["conflicts"].size(), 1u);
    EXPECT_EQ(mixed["new_revision"], 3);
    const auto page = pull(server.port(), b.access_token, 2).json();
    ASSERT_EQ(page["folders"].size(), 1u);
    EXPECT_EQ(page["folders"][0]["deleted"], true);
    EXPECT_EQ(page["folders"][0]["revision"], 3);

    // Nothing accepted: the revision stays.
    auto refused = pushed(a.access_token, push_body({{stale_item, 1}}));
    EXPECT_EQ(refused["new_revision"], 3);
    auto nothing = pushed(a.access_token, push_body({}));
    EXPECT_EQ(
        nothing,
        (Json{{"accepted", Json::array()}, {"conflicts", Json::array()}, {"new_revision", 3}}));

    const auto snapshot = server.vault("ann@example.com");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->revision, 3);
    EXPECT_EQ(snapshot->items.size(), 2u);
    const auto listed =
        send(server.port(), "GET", "/auth/devices", {}, bearer(a.access_token)).json();
    // A has only pushed in this test, so a push must set last_sync just as a pull does.
    for (const auto& device : listed) EXPECT_FALSE(device["last_sync"].is_null()) << device.dump();
}

// The same body is sent every time, so the generation header alone decides the answer. The account
// starts at generation 1: no header and a 2 are refused, and after the bump 1 is refused and 2
// accepted.
TEST_F(Sync, PushWithAnotherKeyGenerationIsRefusedWithTheHeader) {
    const auto body = push_body({{item_json(uuid_text(1)), 0}});
    auto headers = bearer(a.access_token);
    const auto missing = send(server.port(), "POST", "/sync", common::json::dump(body), headers);
    EXPECT_EQ(missing.status, 409u);
    EXPECT_EQ(missing.header("x-error-code"), "key_generation_mismatch");
    EXPECT_EQ(push(server.port(), a.access_token, body, 2).status, 409u);

    ASSERT_TRUE(server.bump_key_generation("ann@example.com"));
    const auto old = push(server.port(), a.access_token, body, 1);
    EXPECT_EQ(old.status, 409u);
    EXPECT_EQ(old.header("x-error-code"), "key_generation_mismatch");
    EXPECT_EQ(push(server.port(), a.access_token, body, 2).status, 200u);
    EXPECT_EQ(server.vault("ann@example.com")->items.size(), 1u);
}

TEST_F(Sync, MalformedPushesAndPullQueriesAreRefusedWhole) {
    // Each body is a valid push with one thing wrong: an id twice, no folder_changes, an id that
    // is no UUID, a fractional base revision.
    Json duplicate = push_body({{item_json(uuid_text(1)), 0}, {item_json(uuid_text(1), 2), 0}});
    Json no_folders = push_body({{item_json(uuid_text(1)), 0}});
    no_folders.erase("folder_changes");
    Json bad_id = push_body({{item_json("not-a-uuid"), 0}});
    Json fraction = push_body({{item_json(uuid_text(1)), 0}});
    fraction["changes"][0]["base_revision"] = 1.5;
    for (const auto& body : {duplicate, no_folders, bad_id, fraction}) {
        const auto reply = push(server.port(), a.access_token, body);
        EXPECT_EQ(reply.status, 400u) << body.dump();
        EXPECT_TRUE(reply.json().contains("message"));
    }
    auto headers = bearer(a.access_token);
    // The matching generation is sent so that the 400 comes from the broken JSON and is not a 409
    // from the generation check.
    headers.emplace_back("x-key-generation", "1");
    EXPECT_EQ(send(server.port(), "POST", "/sync", "{not json", headers).status, 400u);
    // Still 0, so not even the first, valid half of the push with the duplicate was stored.
    EXPECT_EQ(server.vault("ann@example.com")->revision, 0);

    // Besides bad numbers, the cursor is checked: after_revision without after_id, an after_id
    // that is no UUID, and a lone after_id with a broken percent escape are refused.
    for (const char* query :
         {"/sync?since_revision=x", "/sync?since_revision=-1", "/sync?since_revision=0&limit=0",
          "/sync?since_revision=0&after_revision=3",
          "/sync?since_revision=0&after_revision=3&after_id=nope",
          "/sync?since_revision=0&after_id=%zz"}) {
        EXPECT_EQ(send(server.port(), "GET", query, {}, bearer(a.access_token)).status, 400u)
            << query;
    }
}

// Both accounts use one item id on purpose: if items were looked up by id alone, Bob's push would
// conflict with Ann's item or overwrite it.
TEST_F(Sync, AccountsNeverSeeOrTouchEachOthersData) {
    register_account(server.port(), "bob@example.com", kOtherDoubled);
    const auto bob = sign_in(server.port(), "bob@example.com", kOtherHash);
    const std::string shared_id = uuid_text(1);
    pushed(a.access_token, push_body({{item_json(shared_id, 1), 0}}));
    // The same id in another account is another item: no conflict, own revision.
    auto bobs = pushed(bob.access_token, push_body({{item_json(shared_id, 2), 0}}));
    EXPECT_EQ(bobs["accepted"], Json::array({shared_id}));
    // Revisions are counted per account; a shared counter would give 2 here.
    EXPECT_EQ(bobs["new_revision"], 1);

    const auto anns_page = pull(server.port(), a.access_token, 0).json();
    ASSERT_EQ(anns_page["items"].size(), 1u);
    EXPECT_EQ(anns_page["items"][0]["data"], byte_array(40, 1));

    const auto bob_devices =
        send(server.port(), "GET", "/auth/devices", {}, bearer(bob.access_token)).json();
    ASSERT_EQ(bob_devices.size(), 1u);
    EXPECT_EQ(bob_devices[0]["id"], bob.device_id);
    // Ann's device is not Bob's to rename or revoke.
    EXPECT_EQ(send(server.port(), "PATCH", "/auth/devices/" + a.device_id, R"({"name":"mine now"})",
                   bearer(bob.access_token))
                  .status,
              404u);
    // A 404 instead of a 403 does not tell Bob that the device id exists.
    EXPECT_EQ(
        send(server.port(), "DELETE", "/auth/devices/" + a.device_id, {}, bearer(bob.access_token))
            .status,
        404u);
    const auto account = send(server.port(), "GET", "/auth/account", {}, bearer(bob.access_token));
    EXPECT_EQ(account.json()["email"], "bob@example.com");
    // Ann's token still works, so Bob's DELETE did not revoke her device behind its 404.
    EXPECT_EQ(pull(server.port(), a.access_token, 0).status, 200u);
}

// Each injection changes the answers of one route for a set number of requests, one unless a count
// is given, and later requests get the normal answer.
TEST_F(Sync, InjectedPagingFaultsAndAcceptedIdsReachTheClient) {
    pushed(a.access_token, push_body({{item_json(uuid_text(1)), 0}, {item_json(uuid_text(2)), 0}}));
    Injection repeat;
    repeat.fault = Fault::PullRepeatLastItem;
    server.inject(Route::SyncPull, repeat, 2);
    const auto first = pull(server.port(), b.access_token, 0, 1).json();
    EXPECT_EQ(first["has_more"], true);
    ASSERT_EQ(first["items"].size(), 1u);
    const auto again =
        pull(server.port(), b.access_token, 0, 1, std::pair{std::int64_t{1}, uuid_text(1)}).json();
    EXPECT_EQ(again["has_more"], true);
    ASSERT_EQ(again["items"].size(), 1u);
    // The cursor points past item 1, so the normal answer would be item 2. Item 1 with has_more
    // set again is what would keep a client that trusts the cursor going round forever.
    EXPECT_EQ(again["items"][0]["id"], uuid_text(1));

    Injection empty;
    empty.fault = Fault::PullHasMoreEmpty;
    server.inject(Route::SyncPull, empty);
    const auto hollow = pull(server.port(), b.access_token, 0).json();
    EXPECT_EQ(hollow["has_more"], true);
    EXPECT_TRUE(hollow["items"].empty());

    Injection mismatch;
    mismatch.status = 409;
    mismatch.headers = {{"x-error-code", "key_generation_mismatch"}};
    server.inject(Route::SyncPull, mismatch);
    const auto refused = pull(server.port(), b.access_token, 0);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.header("x-error-code"), "key_generation_mismatch");
    EXPECT_EQ(pull(server.port(), b.access_token, 0).status, 200u);

    Injection foreign;
    foreign.fault = Fault::PushAcceptUnsentId;
    server.inject(Route::SyncPush, foreign);
    const auto answer = pushed(b.access_token, push_body({{item_json(uuid_text(3)), 0}}));
    ASSERT_EQ(answer["accepted"].size(), 2u);
    EXPECT_EQ(answer["accepted"][0], uuid_text(3));
    EXPECT_NE(answer["accepted"][1], uuid_text(3));
}

// The helper stores an item for the account with no push from a or b, which moves the revision to
// 1 as a third device would.
TEST_F(Sync, WritesAsAnotherDeviceRaiseTheRevision) {
    const auto revision =
        server.write_as_other_device("ann@example.com", {stored_item(uuid_text(4), 8)}, {});
    ASSERT_EQ(revision, 1);
    const auto page = pull(server.port(), a.access_token, 0).json();
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["revision"], 1);
    EXPECT_EQ(page["items"][0]["data"], byte_array(40, 8));
    // A client change made on that revision is accepted.
    EXPECT_EQ(
        pushed(a.access_token, push_body({{item_json(uuid_text(4), 9), 1}}))["accepted"].size(),
        1u);
}

// A pull has a last-sync stamp to record, but that is held in memory and written by a later flush,
// so that reading works while the store refuses writes. B pulls, the flush fails twice, and once
// writes are allowed the same stamp reaches the store.
TEST_F(Sync, APullWritesNothingAndItsStampGoesWithTheNextBatch) {
    pushed(a.access_token, push_body({{item_json(uuid_text(1)), 0}}));
    common::LogCapture log;
    server.refuse_writes(true);
    // A full disk: the vault still reads, every page of it.
    const auto page = pull(server.port(), b.access_token, 0);
    ASSERT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.json()["items"].size(), 1u);
    // A push must write its items, so it fails where the pull did not.
    EXPECT_EQ(push(server.port(), a.access_token, push_body({{item_json(uuid_text(2)), 0}})).status,
              500u);
    // The device list shows the stamp that waits to be written.
    const auto listed =
        send(server.port(), "GET", "/auth/devices", {}, bearer(a.access_token)).json();
    ASSERT_EQ(listed.size(), 2u);
    // B has only pulled, and only while writes were refused, so its stamp cannot have come from
    // the store.
    EXPECT_FALSE(listed[1]["last_sync"].is_null());
    // A batch that cannot be written is kept, and said so once.
    server.call([](Service& s) { s.flush(); });
    server.call([](Service& s) { s.flush(); });
    const auto records = log.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) {
                                return r.message.find("last-sync stamps not written") !=
                                       std::string::npos;
                            }),
              1);
    server.refuse_writes(false);
    server.call([](Service& s) { s.flush(); });
    // Read from the store itself, since the device list would show a stamp that is still waiting
    // as well.
    const auto stored = server.call([](Service& s) {
        return s.store().live_devices(s.store().account_by_email("ann@example.com")->value().id);
    });
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_TRUE((*stored)[1].last_sync);
}

// Small limits make the byte cap cut pages long before the 500 items asked for: 4,096 is the most
// one item may hold and 10,000 the point at which a page ends.
TEST(SyncLimits, PagesAreCappedInBytesAndAnItemInSize) {
    ServiceOptions options;
    options.max_page_bytes = 10'000;
    options.max_item_bytes = 4'096;
    TestServer server(options);
    register_account(server.port(), "ann@example.com");
    const auto session = sign_in(server.port(), "ann@example.com");
    const auto sized = [](unsigned n, std::size_t bytes) {
        Json item = item_json(uuid_text(n));
        item["data"] = byte_array(bytes, static_cast<std::uint8_t>(n));
        return item;
    };
    // The sealed data and its item key count together.
    Json too_big = sized(90, 4'000);
    // 4,000 and 100 bytes make 4,100, just over 4,096, while the data alone would fit.
    too_big["enc_item_key"] = byte_array(100, 1);
    const auto refused = push(server.port(), session.access_token, push_body({{too_big, 0}}));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.json(), (Json{{"message", "An item is larger than 4096 bytes"}}));
    EXPECT_EQ(server.vault("ann@example.com")->revision, 0);

    std::vector<std::pair<Json, std::int64_t>> changes;
    // Data of exactly 4,096 bytes is still accepted, so the limit itself is allowed.
    for (unsigned n = 1; n <= 7; ++n) changes.emplace_back(sized(n, 4'096), 0);
    ASSERT_EQ(push(server.port(), session.access_token, push_body(changes)).status, 200u);
    std::vector<std::size_t> sizes;
    std::size_t seen = 0;
    std::optional<std::pair<std::int64_t, std::string>> after;
    for (int guard = 0; guard < 10; ++guard) {
        const auto page = pull(server.port(), session.access_token, 0, 500, after).json();
        sizes.push_back(page["items"].size());
        seen += page["items"].size();
        if (!page["has_more"].get<bool>()) break;
        const auto& last = page["items"].back();
        after.emplace(last["revision"].get<std::int64_t>(), last["id"].get<std::string>());
    }
    // 4,096 bytes each: the third item passes 10,000, so pages of three; the
    // last page holds what is left.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(seen, 7u);
}

// The damage is done by SQL because a push with a malformed id is refused. A UUID is 16 bytes; the
// statements leave 2 in the item id and 15 in the folder id.
TEST_F(Sync, AStoredIdOfAnotherLengthIsADamagedRowNotSomeOtherId) {
    pushed(a.access_token, push_body({{item_json(uuid_text(1)), 0}}));
    // A short id and an item whose folder id is short: neither may read as the
    // nil id (a client would take it for a real item or folder).
    for (const char* damage : {"UPDATE items SET id = x'0102'",
                               "UPDATE items SET folder_id = x'0102030405060708090a0b0c0d0e0f'"}) {
        SCOPED_TRACE(damage);
        // Clears the row damaged in the round before, so each statement, which has no WHERE, meets
        // exactly one intact item.
        ASSERT_TRUE(server.call([&](Service& service) {
            return service.store().connection().exec("DELETE FROM items").has_value();
        }));
        pushed(a.access_token, push_body({{item_json(uuid_text(2)), 0}}));
        ASSERT_TRUE(server.call([&](Service& service) {
            return service.store().connection().exec(damage).has_value();
        }));
        const auto reply = pull(server.port(), b.access_token, 0);
        // The whole pull fails; the damaged row is neither skipped nor padded with zeros to a full
        // id.
        EXPECT_EQ(reply.status, 500u) << reply.body;
        EXPECT_EQ(reply.body.find("00000000-0000-0000-0000-000000000000"), std::string::npos);
    }
}

}  // namespace sync_test
}  // namespace
}  // namespace corvane::cloud::testing
