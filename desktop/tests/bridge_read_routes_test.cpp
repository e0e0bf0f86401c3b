// The read routes (fill, TOTP, search, match, items by ids) against the real server and a
// real vault whose session locks and unlocks with the same vault key.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"
#include "desktop/bridge/read_routes.hpp"
#include "desktop/testing/bridge_support.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace bridge_read_routes_test {

using testing::http_exchange;
using testing::http_request;
using vault::Field;
using vault::ItemType;

// RFC 6238's SHA-1 secret, "12345678901234567890".
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Both URIs carry the same secret and differ in the digit count alone, so the length of a code
// shows which field a route chose. At one moment the six-digit code is the tail of the eight-digit
// one: 07081804 and 081804.
const std::string kTotp8 = "otpauth://totp/x?secret=" + std::string(kRfcSecret) + "&digits=8";
const std::string kTotp6 = "otpauth://totp/x?secret=" + std::string(kRfcSecret);

class BridgeReadRoutes : public testing::BridgeVaultTest {
protected:
    // `extra` goes in unescaped right after the id's closing quote, so it must be empty or start
    // with a comma and hold whole members, such as `,"expected_session_id":"..."`.
    static std::string id_body(const vault::VaultItem& item, std::string extra = {}) {
        return R"({"item_id":")" + item.id.to_string() + "\"" + extra + "}";
    }
    // Keeps the order of the answer, so comparing the result with a vector checks the order of the
    // items as well as their names.
    std::vector<std::string> names(const testing::HttpAnswer& answer) {
        std::vector<std::string> out;
        for (const auto& entry : json_of(answer)) out.push_back(entry.at("name"));
        return out;
    }
};

TEST_F(BridgeReadRoutes, FillPicksItsFieldsByTheRules) {
    struct Case {
        std::string name;
        ItemType type;
        std::vector<Field> fields;
        std::optional<std::string> username, password, url;
    };
    // In the "empty values" case u, p1 and w1 are passed over for being empty. The later u2 then
    // gives dave, and p2 gives s3cret ahead of p3, which is also filled but comes later. The
    // card's PIN is answered because it is a password field, not because of its label.
    const std::vector<Case> cases = {
        {"no fields", ItemType::Login, {}, std::nullopt, std::nullopt, std::nullopt},
        {"text Username then email",
         ItemType::Login,
         {Field::text("f1", "Username", "alice"), Field::email("f2", "E-mail", "a@x.test")},
         "alice",
         std::nullopt,
         std::nullopt},
        {"email then text Username",
         ItemType::Login,
         {Field::email("f2", "E-mail", "a@x.test"), Field::text("f1", "Username", "alice")},
         "a@x.test",
         std::nullopt,
         std::nullopt},
        {"a note is never a user name",
         ItemType::Login,
         {Field::text("f1", "Notes (username)", "n"), Field::text("f2", "USER", "bob")},
         "bob",
         std::nullopt,
         std::nullopt},
        {"the id takes part",
         ItemType::Login,
         {Field::text("login_id", "", "carol")},
         "carol",
         std::nullopt,
         std::nullopt},
        {"Chinese labels",
         ItemType::Login,
         {Field::text("a", "备注 账号", "x"), Field::text("b", "用户名", "王")},
         "王",
         std::nullopt,
         std::nullopt},
        {"empty values never qualify",
         ItemType::Login,
         {Field::text("u", "User", ""), Field::password("p1", "Password", ""),
          Field::password("p2", "Password", "s3cret"), Field::url("w1", "Website", ""),
          Field::url("w2", "Website", "https://a.test/login"),
          Field::password("p3", "Old", "older"), Field::text("u2", "Login", "dave")},
         "dave",
         "s3cret",
         "https://a.test/login"},
        {"a credit card by the same rules",
         ItemType::CreditCard,
         {Field::text("holder", "Account holder", "Eve"), Field::password("pin", "PIN", "1234")},
         "Eve",
         "1234",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The items pile up in one vault over the loop. That is harmless here, since each request
        // names its item by id.
        const auto item = add(c.type, c.name, c.fields);
        const auto answer = post("/api/fill", id_body(item));
        ASSERT_TRUE(answer) << c.name;
        ASSERT_EQ(answer->status, 200u) << c.name << answer->body;
        const auto fill = json_of(*answer);
        // Exactly these keys in this order, absent values as null.
        EXPECT_EQ(answer->body.find(R"({"session_id":)"), 0u) << c.name;
        // All six keys are looked up by name below, so a size of six leaves no room for an extra
        // one.
        EXPECT_EQ(fill.size(), 6u) << c.name;
        EXPECT_EQ(fill.at("session_id"), session_id()) << c.name;
        // Compared as a point in time rather than as text, so the spelling is left open, but a
        // loss of precision on the way through the JSON would fail.
        const auto read_back = common::parse_rfc3339(fill.at("updated_at").get<std::string>());
        ASSERT_TRUE(read_back) << c.name;
        EXPECT_EQ(*read_back, item.updated_at) << c.name;
        auto text_or_null = [](const common::json::Value& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            return v.get<std::string>();
        };
        EXPECT_EQ(text_or_null(fill.at("username")), c.username) << c.name;
        EXPECT_EQ(text_or_null(fill.at("password")), c.password) << c.name;
        EXPECT_EQ(text_or_null(fill.at("url")), c.url) << c.name;
        // None of the cases has a TOTP field, so null is right for all of them; codes are tested
        // separately.
        EXPECT_TRUE(fill.at("totp").is_null()) << c.name;
    }
}

TEST_F(BridgeReadRoutes, FillAndTotpCodesAtAFixedTime) {
    // 1111111109 leaves 29 when divided by 30, so this is the last second of a step and the TOTP
    // route must report 1 second remaining.
    clock_->set({1'111'111'109, 0});  // RFC 6238: 07081804 with eight digits
    // Both fields parse, which makes the two rules visible on one item: fill answers the second
    // field's 081804, the TOTP route the first field's 07081804.
    const auto both_valid = add(ItemType::Login, "two valid",
                                {Field::totp("a", "", kTotp8), Field::totp("b", "", kTotp6)});
    // The last field is a secret without an otpauth URI, which does not parse. Fill must answer
    // null here and not fall back to the valid field before it.
    const auto bare_last =
        add(ItemType::Login, "bare last",
            {Field::totp("a", "", kTotp8), Field::totp("b", "", std::string(kRfcSecret))});
    const auto bare_only =
        add(ItemType::Identity, "bare only", {Field::totp("a", "", std::string(kRfcSecret))});
    // The hotp URI is not accepted as a TOTP field, so the route has to go on to the second field
    // instead of giving up at the first.
    const auto bad_then_good =
        add(ItemType::Server, "bad then good",
            {Field::totp("a", "", "otpauth://hotp/x?secret=AAAA"), Field::totp("b", "", kTotp8)});
    const auto none = add(ItemType::Login, "none", {Field::password("p", "", "pw")});

    // Fill takes the last non-empty TOTP field, parsed or not.
    EXPECT_EQ(json_of(*post("/api/fill", id_body(both_valid))).at("totp"), "081804");
    EXPECT_TRUE(json_of(*post("/api/fill", id_body(bare_last))).at("totp").is_null());

    // The TOTP route takes the first one that parses.
    struct Case {
        // Points at the items declared above, which outlive the table.
        const vault::VaultItem* item;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {&both_valid, 200, R"({"code":"07081804","remaining":1})"},
        {&bad_then_good, 200, R"({"code":"07081804","remaining":1})"},
        {&bare_only, 404, R"({"code":"totp_not_configured","message":"Item has no TOTP field"})"},
        {&none, 404, R"({"code":"totp_not_configured","message":"Item has no TOTP field"})"},
    };
    for (const auto& c : cases) {
        const auto answer = post("/api/totp", id_body(*c.item));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        EXPECT_EQ(answer->body, c.body);
    }
    // On a step boundary the whole period remains, never 0; ten seconds in, twenty.
    clock_->set({1'111'111'110, 0});
    // The remaining time is 30 minus the seconds into the step: 1111111110 is a multiple of 30 and
    // gives 30, while 1111111120 is 10 seconds in and gives 20.
    EXPECT_EQ(json_of(*post("/api/totp", id_body(both_valid))).at("remaining"), 30);
    clock_->set({1'111'111'120, 0});
    EXPECT_EQ(json_of(*post("/api/totp", id_body(both_valid))).at("remaining"), 20);
}

// Three kinds of bad request get three answers: a body of the wrong shape is 422, a string that is
// no UUID is 400, and a well-formed id without an item is 404.
TEST_F(BridgeReadRoutes, ItemReadErrors) {
    const auto item = add(ItemType::Login, "kept", {Field::password("p", "", "pw")});
    // The deletion has to come before the requests, or the 200 in the last case would say nothing
    // about items in the trash.
    ASSERT_TRUE(state_->session()->delete_item(item.id));
    struct Case {
        std::string route;
        std::string body;
        unsigned status;
        // A prefix of the body, so the detail that follows "invalid item_id: " or "Failed to
        // deserialize" can change without breaking the test.
        std::string starts;
    };
    const std::string unknown = common::Uuid::new_v4().to_string();
    const Case cases[] = {
        {"/api/fill", R"({"item_id":"nope"})", 400,
         R"({"code":"invalid_input","message":"invalid item_id: )"},
        {"/api/totp", R"({"item_id":"nope"})", 400,
         R"({"code":"invalid_input","message":"invalid item_id: )"},
        {"/api/fill", R"({"item_id":")" + unknown + R"("})", 404,
         R"({"code":"item_not_found","message":"Item not found"})"},
        {"/api/fill", R"({"item_id":5})", 422, "Failed to deserialize"},
        {"/api/fill", R"({"expected_session_id":null})", 422, "Failed to deserialize"},
        // An item in the trash is filled like any other.
        {"/api/fill", id_body(item), 200, R"({"session_id":)"},
    };
    for (const auto& c : cases) {
        const auto answer = post(c.route, c.body);
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(answer->status, c.status) << c.body << " " << answer->body;
        // Searching backwards from position 0 can match at position 0 alone, which makes this a
        // prefix test.
        EXPECT_EQ(answer->body.rfind(c.starts, 0), 0u) << answer->body;
    }
    // The body is judged before the token, the token before the vault.
    EXPECT_EQ(post("/api/fill", "not json", "Bearer wrong")->status, 400u);
    // This body is valid JSON with a string in item_id, so it gets past the body check and fails
    // at the token. With a good token the same body is a 400, so the id is parsed as a UUID after
    // the token check.
    EXPECT_EQ(post("/api/fill", R"({"item_id":"nope"})", "Bearer wrong")->status, 401u);
}

TEST_F(BridgeReadRoutes, SearchListsWithoutSecrets) {
    // Together with the note there are 26 items: more than the default limit of 20, so the cap
    // shows, and fewer than 30, so a larger limit returns them all.
    for (int i = 0; i < 25; ++i) {
        add(ItemType::Login, "login " + std::to_string(i), {Field::password("p", "", "secret-pw")});
    }
    // Added last, so it must head the newest-first answer below. The final argument marks it as a
    // favorite.
    add(ItemType::SecureNote, "a note", {}, true);
    struct Case {
        std::string body;
        unsigned status;
        std::size_t count;
    };
    // A null limit counts as absent and gives 20, while 0 is taken literally and gives an empty
    // list. The url must be a string but does not filter: no item here has a URL, yet 20 come
    // back. Unknown members are ignored.
    const Case cases[] = {
        {"{}", 200, 20},
        {R"({"limit":null,"query":null})", 200, 20},
        {R"({"limit":0})", 200, 0},
        {R"({"limit":30})", 200, 26},
        {R"({"query":"note"})", 200, 1},
        {R"({"limit":-1})", 422, 0},
        {R"({"limit":1.5})", 422, 0},
        {R"({"url":5})", 422, 0},
        {R"({"url":"https://x.test","other":{"any":[1]}})", 200, 20},
    };
    for (const auto& c : cases) {
        const auto answer = post("/api/search", c.body);
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(answer->status, c.status) << c.body << " " << answer->body;
        // Error bodies are not lists, so the count in the 422 rows is never compared.
        if (c.status == 200) {
            EXPECT_EQ(json_of(*answer).size(), c.count) << c.body;
        }
        EXPECT_EQ(answer->body.find("secret-pw"), std::string::npos);
    }
    // The newest first; the kind by its display label.
    const auto newest = json_of(*post("/api/search", R"({"limit":1})"));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].at("name"), "a note");
    EXPECT_EQ(newest[0].at("item_type"), "Secure Note");
    EXPECT_EQ(newest[0].at("favorite"), true);
    EXPECT_EQ(post("/api/search", R"({"limit":1})")->body.find(R"([{"id":")"), 0u);
}

TEST_F(BridgeReadRoutes, MatchAnswersOnlyThePagesSite) {
    add(ItemType::Login, "example", {Field::url("u", "", "https://example.com/login")});
    add(ItemType::Login, "example sub", {Field::url("u", "", "https://accounts.example.com")});
    add(ItemType::Login, "look-alike", {Field::url("u", "", "https://example.com.evil.test")});
    add(ItemType::Login, "prefix", {Field::url("u", "", "https://notexample.com")});
    add(ItemType::Login, "in a note", {Field::text("t", "Note", "https://example.com")});
    struct Case {
        std::string url;
        std::vector<std::string> names;
    };
    // Pages without a usable web host, including a bare example.com without a scheme, get 200 with
    // an empty list rather than an error.
    const Case cases[] = {
        {"https://www.example.com/signin?x=1", {"example", "example sub"}},
        {"https://EXAMPLE.com", {"example", "example sub"}},
        {"https://evil.test", {"look-alike"}},
        {"example.com", {}},
        {"about:blank", {}},
        {"file:///etc/passwd", {}},
        {"not a url", {}},
    };
    for (const auto& c : cases) {
        // The URL is put into the JSON unescaped, so the table must not contain quotes or
        // backslashes.
        const auto answer = post("/api/match", R"({"url":")" + c.url + R"("})");
        ASSERT_TRUE(answer) << c.url;
        ASSERT_EQ(answer->status, 200u) << c.url << " " << answer->body;
        EXPECT_EQ(names(*answer), c.names) << c.url;
    }
    // Twelve matching logins, two more than the ten the route answers at most.
    for (int i = 0; i < 12; ++i)
        add(ItemType::Login, "many " + std::to_string(i),
            {Field::url("u", "", "https://many.test")});
    EXPECT_EQ(json_of(*post("/api/match", R"({"url":"https://many.test"})")).size(), 10u);
    // Here the url is required, unlike in search, where an empty object is a valid request.
    EXPECT_EQ(post("/api/match", "{}")->status, 422u);
}

TEST_F(BridgeReadRoutes, ItemsByIdsInTheAskedOrder) {
    std::vector<vault::VaultItem> items;
    for (int i = 0; i < 7; ++i) items.push_back(add(ItemType::Login, "i" + std::to_string(i), {}));
    ASSERT_TRUE(state_->session()->delete_item(items[6].id));  // in the trash, still listed
    // Leaving out the session id gives a body this route refuses with 422; on the other read
    // routes expected_session_id is optional.
    auto body = [this](const std::vector<std::string>& ids, bool with_session = true) {
        std::string text = R"({"ids":[)";
        for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ",\"" : "\"") + ids[i] + "\"";
        text += "]";
        if (with_session) text += R"(,"expected_session_id":")" + session_id() + "\"";
        return text + "}";
    };
    std::vector<std::string> ten;
    // This order is neither the order of creation nor its reverse, so an answer sorted by age
    // either way would fail.
    for (int i : {6, 0, 5, 1, 4, 2, 3})
        ten.push_back(items[static_cast<std::size_t>(i)].id.to_string());
    // Inserts unknown ids at positions 0, 2 and 4, giving ?, i6, ?, i0, ?, i5, i1, i4, i2, i3.
    // That is exactly the ten allowed, and the unknown ones are dropped from the answer without an
    // error.
    for (int i = 0; i < 3; ++i) ten.insert(ten.begin() + 2 * i, common::Uuid::new_v4().to_string());
    const auto listed = post("/api/items-by-ids", body(ten));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200u) << listed->body;
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"i6", "i0", "i5", "i1", "i4", "i2", "i3"}));

    // A repeated id is answered once for each time it is asked, not merged.
    const std::string twice = items[0].id.to_string();
    EXPECT_EQ(names(*post("/api/items-by-ids", body({twice, twice}))),
              (std::vector<std::string>{"i0", "i0"}));
    EXPECT_EQ(post("/api/items-by-ids", body({}))->body, "[]");
    EXPECT_EQ(post("/api/items-by-ids", body({twice}, false))->status, 422u);
    // A malformed id fails as part of the body's shape here, hence 422, whereas fill answers 400
    // for one.
    EXPECT_EQ(post("/api/items-by-ids", body({"not-a-uuid"}))->status, 422u);

    // The eleventh id repeats i0, so there are still ten distinct ids and seven known items. The
    // refusal shows that the limit counts the ids as sent.
    ten.push_back(twice);
    const auto eleven = post("/api/items-by-ids", body(ten));
    EXPECT_EQ(eleven->status, 400u);
    EXPECT_EQ(eleven->body, R"({"code":"invalid_input","message":"At most ten recent items"})");
    // Only once the token and the session passed.
    EXPECT_EQ(post("/api/items-by-ids", body(ten), "Bearer wrong")->status, 401u);
}

TEST_F(BridgeReadRoutes, EveryReadRouteIsBoundToTheSession) {
    const auto item = add(ItemType::Login, "bound", {Field::totp("t", "", kTotp6)});
    const std::string before = session_id();
    // Starts with a comma so that it can follow another member. The search body has no other
    // member, so the comma is cut off there with substr(1).
    const std::string bound = R"(,"expected_session_id":")" + before + "\"";
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"/api/fill", id_body(item, bound)},
        {"/api/totp", id_body(item, bound)},
        {"/api/search", "{" + bound.substr(1) + "}"},
        {"/api/match", R"({"url":"https://a.test")" + bound + "}"},
        {"/api/items-by-ids", R"({"ids":[])" + bound + "}"},
    };
    // The requests succeed first, so the refusals below can come only from the change of session.
    for (const auto& [path, body] : routes) EXPECT_EQ(post(path, body)->status, 200u) << path;
    // While the vault is locked the old session id gets 423, not 409: the lock is judged before
    // the ids are compared.
    state_->session()->lock();
    for (const auto& [path, body] : routes) {
        const auto answer = post(path, body);
        EXPECT_EQ(answer->status, 423u) << path;
        EXPECT_EQ(answer->body, R"({"code":"vault_locked","message":"Vault is locked"})");
    }
    // Unlocking with the same vault key still starts a new generation, so the id taken before the
    // lock stays stale and the extension must fetch a new one.
    open_vault();
    for (const auto& [path, body] : routes) {
        const auto answer = post(path, body);
        EXPECT_EQ(answer->status, 409u) << path;
        EXPECT_EQ(
            answer->body,
            R"({"code":"session_changed","message":"Vault session changed; reopen the extension"})");
    }
}

// While another thread locks and unlocks, every 200 fill answer carries the session id of a
// generation in which the vault was unlocked, and nothing but 200, 423 or 409 is answered.
TEST_F(BridgeReadRoutes, AnswersNeverCrossALock) {
    // The item needs both fields: the username is checked in the fill answers, and without a TOTP
    // field that reader would get 404, which counts as wrong.
    const auto item = add(ItemType::Login, "raced",
                          {Field::text("u", "User", "racer"), Field::totp("t", "", kTotp6)});
    // Each generation in which the vault was unlocked, and those the fill answers named.
    std::set<std::uint64_t> unlocked{state_->session()->generation()};
    // Guards `seen` while the readers run. The set of unlocked generations needs no lock, since
    // the test's own thread alone touches it.
    std::mutex seen_mutex;
    std::set<std::uint64_t> seen;
    const std::string instance = running_->state->instance_id + ":";
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> served{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (const std::string path : {"/api/fill", "/api/totp", "/api/search"}) {
        // The path is captured by copy, because the loop variable is gone before the thread has
        // finished with it.
        readers.emplace_back([&, path] {
            while (!stop.load()) {
                // The limiter's window slides on: the route limits are not what is tested.
                clock_->advance(std::chrono::seconds(1));
                // No expected session id is sent, so a request names no session that could already
                // be stale when it arrives.
                const auto answer = post(path, path == "/api/search" ? "{}" : id_body(item));
                // Counted before the answer is judged, so refusals and failures also let the
                // locking thread move on.
                answered.fetch_add(1);
                if (!answer) {
                    ADD_FAILURE() << path << " no answer";
                    wrong.fetch_add(1);
                    continue;
                }
                if (answer->status == 423 || answer->status == 409) continue;
                if (answer->status != 200) {
                    ADD_FAILURE() << path << " " << answer->status << " " << answer->body;
                    wrong.fetch_add(1);
                    continue;
                }
                served.fetch_add(1);
                // The TOTP and search answers carry no session id, so for them the status is all
                // there is to check.
                if (path != "/api/fill") continue;
                const auto fill = common::json::parse(answer->body);
                const std::string id = fill ? fill->at("session_id").get<std::string>() : "";
                if (id.rfind(instance, 0) == 0) {
                    std::lock_guard lock(seen_mutex);
                    seen.insert(std::stoull(id.substr(instance.size())));
                }
                // If the body did not parse, the id lacks the instance prefix and the first
                // condition is already true, so `fill` is not dereferenced.
                if (id.rfind(instance, 0) != 0 || fill->at("username") != "racer") {
                    ADD_FAILURE() << answer->body;
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // Each round waits for a few answers, so that the readers run between the locks.
    auto await_answers = [&](int more) {
        // Counts answers from all readers together. The wait ends after about two seconds at the
        // latest, so stuck readers cannot hang the test.
        const int target = answered.load() + more;
        for (int i = 0; i < 1000 && answered.load() < target; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    // Waits for a first 200 before the locking starts, so the final check on `served` does not
    // depend on how the race turns out.
    for (int i = 0; i < 1000 && served.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int round = 0; round < 40; ++round) {
        await_answers(2);
        state_->session()->lock();
        open_vault();
        // A reader may be served from the new generation before it is recorded here, so the two
        // sets are compared only after the readers have been joined.
        unlocked.insert(state_->session()->generation());
    }
    stop.store(true);
    for (auto& reader : readers) reader.join();
    for (const std::uint64_t generation : seen)
        EXPECT_TRUE(unlocked.contains(generation)) << generation;
    EXPECT_EQ(wrong.load(), 0);
    // Without this the test would also pass if the readers had met nothing but refusals.
    EXPECT_GT(served.load(), 0);
}

TEST(BridgeUsernameField, TheLabelAndIdDecide) {
    struct Case {
        Field field;
        bool username;
    };
    // A word for a note outweighs a word for a user, so "Notes for the user" is refused. The text
    // rows all have the id "a", which leaves the decision to the label. An email field is refused
    // here although fill accepts it as a username, so fill must apply that rule outside this
    // function.
    const Case cases[] = {
        {Field::text("a", "User name", "v"), true},
        {Field::text("a", "Login ID", "v"), true},
        {Field::text("a", "Email address", "v"), true},
        {Field::text("a", "Account", "v"), true},
        {Field::text("a", "邮箱", "v"), true},
        {Field::text("a", "Notes for the user", "v"), false},
        {Field::text("a", "说明 用户", "v"), false},
        {Field::text("a", "Website", "v"), false},
        {Field::email("a", "Username", "v"), false},  // only text fields are tested
        {Field::password("login", "User", "v"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::is_username_field(c.field), c.username) << c.field.label;
}

}  // namespace bridge_read_routes_test
}  // namespace
}  // namespace corvane::desktop
