// The write routes (save, clipboard) and the pending candidates against the real server
// and a real vault; races are driven from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/bridge/candidate_routes.hpp"
#include "desktop/bridge/write_routes.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/testing/bridge_support.hpp"
#include "desktop/testing/clipboard_double.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace bridge_write_routes_test {

using vault::Field;
using vault::FieldType;
using vault::ItemType;

// The fake clipboard, which can run something while a copy is being made.
class HookedClipboard final : public os::ClipboardBackend {
public:
    // The count goes up before the inner board is tried, so a failed copy is counted too. The hook
    // runs after the text is on the inner board but before the caller gets its result, which is
    // the gap the lock test needs.
    bool copy(std::string_view text) override {
        ++copies;
        const bool copied = inner.copy(text);
        if (during_copy) during_copy();
        return copied;
    }
    std::optional<common::SecretString> read_string() override { return inner.read_string(); }
    void clear() override { inner.clear(); }
    std::uint64_t change_count() override { return inner.change_count(); }

    testing::FakeClipboard inner;
    // Empty unless a test sets it, and then it runs on whichever thread calls copy(). Set it
    // before sending the request.
    std::function<void()> during_copy;
    // Atomic because the copy may be made on a server thread while the test reads the count from
    // its own.
    std::atomic<int> copies{0};
};

// Puts the hooked clipboard and a hand-driven timer thread under the vault fixture, and adds
// helpers that build request bodies and compare whole answers.
class BridgeWrites : public testing::BridgeVaultTest {
protected:
    void SetUp() override {
        // The base goes first: the next line dereferences state_, and the doubles must be in place
        // before a test sends its first copy request.
        BridgeVaultTest::SetUp();
        state_->clipboard()->install(board_, thread_);
    }

    // The state the running server itself uses, so tests can look straight into its cache and
    // candidates. Hold idempotency_cache.mutex while reading the entries.
    bridge::IpcState& ipc() { return *running_->state; }
    // One JSON member without braces or commas, so callers place those themselves. The session id
    // is read at each call: after a lock and a new open_vault() the same expression names the new
    // session.
    std::string bound() const { return R"("expected_session_id":")" + session_id() + "\""; }
    static std::string uuid() { return common::Uuid::new_v4().to_string(); }

    // The save operation as a request with the right token reaches it, without the
    // route's rate limit in between.
    std::expected<std::string, bridge::HttpResponse> save_directly(const std::string& body) {
        // Read with the JSON reader into the same request type, so a body here means what it means
        // on the wire. The body has to parse, because the result is dereferenced below.
        auto save = common::json::read<bridge::SaveRequest>(body);
        EXPECT_TRUE(save) << body;
        bridge::HttpRequest request;
        request.headers = {{"authorization", "Bearer " + token()}};
        return bridge::save_operation(ipc(), request, *save);
    }
    std::vector<vault::VaultItemSummary> items() const { return state_->session()->list_items(); }
    // Looks by field type, not by id or label, and takes the first password field in section
    // order. An item without such a field gives "", the same as one whose password is empty.
    std::string password_of(const common::Uuid& id) const {
        auto item = state_->session()->get_item(id);
        EXPECT_TRUE(item);
        for (const auto& section : item->sections)
            for (const auto& field : section.fields)
                if (field.field_type == FieldType::Password) return std::string(field.value.view());
        return "";
    }
    // Compares the body as text, so key order and spacing in the expected JSON count. The ASSERT
    // leaves only this helper; the calling test runs on after a failure.
    void expect_answer(const std::optional<testing::HttpAnswer>& answer, unsigned status,
                       std::string_view body, std::string_view what) {
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, status) << what << " " << answer->body;
        EXPECT_EQ(answer->body, body) << what;
    }

    // The test keeps its own reference to the board and the timer thread it installs, so it can
    // inspect the one and advance the other while the routes use them.
    std::shared_ptr<HookedClipboard> board_ = std::make_shared<HookedClipboard>();
    // Time on this thread moves only through advance_ms() and is separate from clock_. Clipboard
    // clearing follows this one, the expiry of remembered operations follows clock_.
    std::shared_ptr<testing::ManualClipboardThread> thread_ =
        std::make_shared<testing::ManualClipboardThread>();
};

TEST_F(BridgeWrites, SaveCreatesAndUpdatesLogins) {
    // The operation id becomes the id of the new login, which is why the item can be fetched by it
    // below.
    const std::string op = uuid();
    const auto created = post("/api/save", "{" + bound() + R"(,"operation_id":")" + op +
                                               R"(","name":"Mail","username":"ann@x.test",)"
                                               R"("password":"pw1","url":"https://x.test"})");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200u) << created->body;
    EXPECT_EQ(created->body,
              R"({"id":")" + op + R"(","session_id":")" + session_id() + R"(","updated":false})");
    auto item = state_->session()->get_item(*common::Uuid::parse(op));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name.view(), "Mail");
    ASSERT_EQ(item->sections.size(), 1u);
    EXPECT_EQ(item->sections[0].id, "default");
    EXPECT_EQ(item->sections[0].label, "Details");
    // The username is stored as an e-mail field with fixed id and label. The credentials test
    // further down shows the same for "u", which is no address at all.
    const std::vector<Field> expected = {Field::email("username", "Username", "ann@x.test"),
                                         Field::password("password", "Password", "pw1"),
                                         Field::url("url", "URL", "https://x.test")};
    EXPECT_EQ(item->sections[0].fields, expected);
    // The open windows are told, so that their list shows the new login.
    EXPECT_EQ(vault_changes_.load(), 1);

    // An update changes values in place and keeps the name; the array form is read too.
    const std::string update = R"([null,null,")" + common::format_rfc3339_offset(item->updated_at) +
                               R"(","Other name",null,"pw2",null,")" + op + R"("])";
    // In the array form the position tells what a value is: third the time just read from the
    // item, fourth the name, sixth the new password, eighth the item id. A null counts as not
    // given, so the username and URL stay as they were.
    const auto updated = post("/api/save", update);
    ASSERT_EQ(updated->status, 200u) << updated->body;
    EXPECT_EQ(common::json::parse(updated->body)->at("updated"), true);
    item = state_->session()->get_item(*common::Uuid::parse(op));
    EXPECT_EQ(item->name.view(), "Mail");
    EXPECT_EQ(password_of(item->id), "pw2");
    // Still three fields: "pw2" replaced the value in the existing password field instead of being
    // added as a second one.
    EXPECT_EQ(item->sections[0].fields.size(), 3u);

    // Only a name: no sections. Without an operation id, two saves are two logins.
    const auto bare = post("/api/save", R"({"name":"Bare"})");
    ASSERT_EQ(bare->status, 200u);
    const auto bare_item = state_->session()->get_item(
        *common::Uuid::parse(json_of(*bare).at("id").get<std::string>()));
    EXPECT_TRUE(bare_item->sections.empty());
    // A new login has no precondition: a time sent with it is read and passed over.
    EXPECT_EQ(
        post("/api/save", R"({"name":"Bare","expected_updated_at":"2000-01-01T02:00:00+02:00"})")
            ->status,
        200u);
    // Mail and the two Bare logins; the update of Mail added none.
    EXPECT_EQ(items().size(), 3u);
    // One notice per successful save: Mail created, Mail updated, Bare twice.
    EXPECT_EQ(vault_changes_.load(), 4);
}

TEST_F(BridgeWrites, SaveRefusesWhatItCannotDoSafely) {
    // A stored item that is not a login, for the cases that try to update it. It is also the one
    // item that must remain at the end.
    const auto card = add(ItemType::CreditCard, "card", {Field::password("pin", "PIN", "1")});
    const std::string unknown = uuid();
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    // The card appears twice to show the order of the checks. With a bound session the missing
    // expected_updated_at is reported first; without one the request gets as far as the item's
    // type and is refused for that. An unknown but well-formed id is a 404, an unreadable one a
    // 400.
    const Case cases[] = {
        {R"({"name":"n","operation_id":"nope",)" + bound() + "}", 400,
         R"({"code":"invalid_input","message":"invalid operation_id"})"},
        {R"({"name":"n","operation_id":")" + uuid() + R"("})", 400,
         R"({"code":"invalid_input","message":"operation_id requires a bound session"})"},
        {R"({"name":"n","item_id":")" + card.id.to_string() + R"(",)" + bound() + "}", 400,
         R"({"code":"invalid_input","message":"bound login updates require expected_updated_at"})"},
        {R"({"name":"n","item_id":"nope"})", 400,
         R"({"code":"invalid_input","message":"invalid item_id"})"},
        {R"({"name":"n","item_id":")" + unknown + R"("})", 404,
         R"({"code":"item_not_found","message":"Item not found"})"},
        {R"({"name":"n","item_id":")" + card.id.to_string() + R"("})", 400,
         R"({"code":"invalid_input","message":"only login items can be updated from the extension"})"},
        {R"({"name":"n","expected_session_id":"other:1"})", 409,
         R"({"code":"session_changed","message":"Vault session changed; reopen the extension"})"},
    };
    for (const auto& c : cases) {
        clock_->advance(std::chrono::seconds(7));  // the route's limit is not what is tested
        expect_answer(post("/api/save", c.body), c.status, c.answer, c.body);
    }
    // The body is judged before the token; the token before everything else.
    clock_->advance(std::chrono::seconds(61));
    EXPECT_EQ(post("/api/save", R"({"password":"x"})")->status, 422u);
    // A time that cannot be read fails while the body is parsed, hence 422. An operation_id such
    // as "nope" is read as plain text and only refused later by the save itself, hence the 400 in
    // the table above.
    EXPECT_EQ(post("/api/save", R"({"name":"n","expected_updated_at":"yesterday"})")->status, 422u);
    // This body parses, and with the right token it would get the 400 for its operation_id. The
    // 401 shows that the token is checked before the ids are.
    EXPECT_EQ(post("/api/save", R"({"name":"n","operation_id":"nope"})", "Bearer x")->status, 401u);
    EXPECT_EQ(items().size(), 1u);
    EXPECT_EQ(vault_changes_.load(), 0);  // nothing written, nobody told
}

// Sixteen saves of one operation at once: one vault write, sixteen equal answers. The
// same operation with other data is refused; once its answer expired, it is not made twice.
TEST_F(BridgeWrites, OneOperationIsWrittenOnce) {
    const std::string op = uuid();
    const std::string body =
        "{" + bound() + R"(,"operation_id":")" + op + R"(","name":"Raced","password":"pw"})";
    // Sized before any thread starts, so the vector never reallocates while the threads hold
    // references into it.
    std::vector<std::expected<std::string, bridge::HttpResponse>> answers(16);
    std::vector<std::thread> threads;
    // Each thread writes its own element and shares only the constant body, so the answers need no
    // lock; the joins come before the first read.
    for (auto& answer : answers) threads.emplace_back([&] { answer = save_directly(body); });
    for (auto& thread : threads) thread.join();
    // The loop starts at element 0, so answers[0] has been checked for a value before any later
    // answer is compared with it.
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().body;
        EXPECT_EQ(*answer, *answers[0]);
    }
    EXPECT_EQ(items().size(), 1u);
    // The item count alone would not show a second write, since it would land on the same id. The
    // empty history rules that out.
    EXPECT_TRUE(state_->session()->get_item(*common::Uuid::parse(op))->history.empty());

    // Any other value, or the id spelled otherwise, is another request.
    std::string upper = op;
    // The cast to unsigned char is required: std::toupper is undefined for negative char values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The upper-case id is still recognised as the same operation, as the "reused" message shows,
    // but the request no longer equals the remembered one. A client must therefore repeat its
    // request with the id spelled exactly as before.
    for (const std::string& other :
         {"{" + bound() + R"(,"operation_id":")" + op + R"(","name":"Raced","password":"pw2"})",
          "{" + bound() + R"(,"operation_id":")" + upper +
              R"(","name":"Raced","password":"pw"})"}) {
        const auto refused = save_directly(other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().body,
            R"({"code":"invalid_input","message":"operation_id reused for different credentials"})");
    }
    // The answer stays for 300 s; after that the login is found by its id.
    clock_->advance(std::chrono::seconds(299));
    EXPECT_EQ(*save_directly(body), *answers[0]);
    // 299 s plus 1 s is exactly 300 s, and the answer is already gone: the limit itself counts as
    // expired.
    clock_->advance(std::chrono::seconds(1));
    // The same body again, now with nothing remembered. The login already stored under the
    // operation id stops a second write, and the client gets a 409 instead of the old answer,
    // because the save can no longer tell whether it is the same request.
    const auto late = save_directly(body);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status, 409u);
    EXPECT_EQ(late.error().body,
              R"({"code":"write_unknown","message":"Login already exists; verify it in Corvane"})");
    EXPECT_EQ(items().size(), 1u);
}

// Counted over the routes together: the oldest entry goes first, a clipboard copy's too.
TEST_F(BridgeWrites, TheCacheHoldsAHundredOperations) {
    // Made before all the saves, so it is the oldest entry. With the hundred saves that makes 101,
    // one more than the cache keeps.
    const std::string copy_op = uuid();
    ASSERT_EQ(post("/api/clipboard", R"({"value":"v","operation_id":")" + copy_op +
                                         R"(","clear_after_ms":1000,)" + bound() + "}")
                  ->status,
              200u);
    std::vector<std::string> ops;
    for (int i = 0; i < 100; ++i) {
        ops.push_back(uuid());
        // Gives every entry its own time, so there is no tie over which is oldest. A hundred steps
        // of 10 ms are one second in all, far below the 300 s expiry, so entries can only leave
        // for lack of room.
        clock_->advance(std::chrono::milliseconds(10));
        ASSERT_TRUE(save_directly("{" + bound() + R"(,"operation_id":")" + ops.back() +
                                  R"(","name":"n"})"));
    }
    // Held to the end of the test, so no request may be sent below this line: it would wait for
    // the same mutex.
    std::lock_guard lock(ipc().idempotency_cache.mutex);
    EXPECT_EQ(ipc().idempotency_cache.entries.size(), 100u);
    // Clipboard keys carry a prefix that save keys do not, so one operation id used on both routes
    // gives two entries. The session id in the key ties an entry to its session.
    EXPECT_FALSE(
        ipc().idempotency_cache.entries.contains("clipboard:" + session_id() + ":" + copy_op));
    // The first save is the next oldest and is still there: just one entry was pushed out.
    EXPECT_TRUE(ipc().idempotency_cache.entries.contains(session_id() + ":" + ops[0]));
}

// The extension read the login, then the user changed it here: the extension's update is
// refused and the local change stays.
TEST_F(BridgeWrites, AnUpdateNeverOverwritesALocalEditMadeMeanwhile) {
    auto login = add(ItemType::Login, "site", {Field::password("p", "Password", "old")});
    const auto fill = post("/api/fill", R"({"item_id":")" + login.id.to_string() + "\"}");
    // The time as the extension saw it, taken before the local edit below. It is sent back later
    // as the precondition.
    const std::string read_at = json_of(*fill).at("updated_at");

    // Saving this edit moves the item's updated_at on, so read_at no longer matches and the bound
    // update has to fail.
    login.sections[0].fields[0].value = common::SecretString("edited here");
    ASSERT_TRUE(state_->session()->save_item(login));
    const auto refused =
        post("/api/save", "{" + bound() + R"(,"item_id":")" + login.id.to_string() +
                              R"(","expected_updated_at":")" + read_at +
                              R"(","name":"site","password":"new"})");
    expect_answer(refused, 409,
                  R"({"code":"sync_conflict","message":"Login changed; reload before updating"})",
                  "conflict");
    EXPECT_EQ(password_of(login.id), "edited here");

    // Without a bound session the stored item's own time is the precondition.
    EXPECT_EQ(post("/api/save", R"({"item_id":")" + login.id.to_string() +
                                    R"(","name":"site","password":"new"})")
                  ->status,
              200u);
    EXPECT_EQ(password_of(login.id), "new");
    // A login in the trash is never brought back by an update.
    ASSERT_TRUE(state_->session()->delete_item(login.id));
    // The answer is 409 and not the 404 of an unknown id: a login in the trash is still found, but
    // it is not updated.
    EXPECT_EQ(post("/api/save", R"({"item_id":")" + login.id.to_string() +
                                    R"(","name":"site","password":"newer"})")
                  ->status,
              409u);
}

// Works on items in memory, with no server or vault: each case gives the fields before, the
// submitted values, and the fields expected after.
TEST(BridgeCredentials, AreWrittenIntoTheFieldsThatHoldThem) {
    using Fields = std::vector<Field>;
    struct Case {
        std::string name;
        Fields before;
        // std::nullopt means the value was not sent and the field stays; an empty string is a
        // value and is written.
        std::optional<std::string> username, password;
        Fields after;
    };
    // The password goes by field type, so the field labelled "PIN" takes it. For the username an
    // e-mail field will do, and so will a text field labelled "Username"; where two e-mail fields
    // exist, only the first changes.
    const Case cases[] = {
        {"the first of two e-mail fields",
         {Field::email("a", "Work", "a@x"), Field::email("b", "Home", "b@x")},
         "new@x",
         std::nullopt,
         {Field::email("a", "Work", "new@x"), Field::email("b", "Home", "b@x")}},
        {"a text field labelled Username",
         {Field::text("u", "Username", "old"), Field::password("p", "PIN", "1")},
         "ann",
         "2",
         {Field::text("u", "Username", "ann"), Field::password("p", "PIN", "2")}},
        {"an empty password is a value; an absent one changes nothing",
         {Field::password("p", "Password", "old")},
         std::nullopt,
         "",
         {Field::password("p", "Password", "")}},
        {"nothing given",
         {Field::password("p", "Password", "old")},
         std::nullopt,
         std::nullopt,
         {Field::password("p", "Password", "old")}},
    };
    for (const auto& c : cases) {
        auto item = vault::VaultItem::create(ItemType::Login, common::SecretString("x"),
                                             common::SystemClock().now());
        auto section = vault::Section::create("main", "");
        for (const auto& field : c.before) section.add_field(field);
        item.sections.push_back(section);
        // Keeps absent and empty apart on the way to SecretString. The return type is spelled out
        // because the two returns have different types, which a lambda cannot deduce.
        auto secret =
            [](const std::optional<std::string>& text) -> std::optional<common::SecretString> {
            if (!text) return std::nullopt;
            return common::SecretString(*text);
        };
        bridge::apply_submitted_credentials(item, secret(c.username), secret(c.password),
                                            std::nullopt);
        // Where each submitted value found a field, no "default" section may be added.
        ASSERT_EQ(item.sections.size(), 1u) << c.name;
        EXPECT_EQ(item.sections[0].fields, c.after) << c.name;
    }
    // Missing fields go to a "default" section appended after the others.
    auto item = vault::VaultItem::create(ItemType::Login, common::SecretString("x"),
                                         common::SystemClock().now());
    // A section that exists but has no fields. It is not filled: the new fields go into a section
    // of their own behind it.
    item.sections.push_back(vault::Section::create("main", "Main"));
    bridge::apply_submitted_credentials(item, common::SecretString("u"), std::nullopt,
                                        common::SecretString("https://a.test"));
    ASSERT_EQ(item.sections.size(), 2u);
    EXPECT_EQ(item.sections[1].id, "default");
    // No password field is made, since none was submitted. The two new fields have the ids and
    // labels that a newly saved login gets.
    EXPECT_EQ(item.sections[1].fields,
              (std::vector<Field>{Field::email("username", "Username", "u"),
                                  Field::url("url", "URL", "https://a.test")}));
}

TEST_F(BridgeWrites, ClipboardCopiesOnceAndClearsAfterTheDelay) {
    // A server item, not a login: unlike an update through the save route, a copy is not limited
    // to logins. The first password is empty so that the choice of the second can be seen.
    const auto login = add(ItemType::Server, "server",
                           {Field::password("p1", "Old", ""), Field::password("p2", "Pw", "s3")});
    const auto none = add(ItemType::Login, "none", {Field::password("p", "Pw", "")});
    // The argument what is a JSON member, either a value or an item_id. Calling twice with the
    // same op and delay sends the identical request, which is what a repeat must look like.
    auto copy = [&](std::string what, const std::string& op, std::uint64_t delay = 5000) {
        return post("/api/clipboard", "{" + what + R"(,"operation_id":")" + op +
                                          R"(","clear_after_ms":)" + std::to_string(delay) + "," +
                                          bound() + "}");
    };
    const std::string by_item = R"("item_id":")" + login.id.to_string() + "\"";
    const std::string op = uuid();
    const std::string answer =
        R"({"clear_after_ms":5000,"copied":true,"session_id":")" + session_id() + "\"}";
    expect_answer(copy(by_item, op), 200, answer, "first");
    EXPECT_EQ(board_->inner.text(), "s3");  // the first password that is not empty
    EXPECT_TRUE(board_->inner.marked_secret());
    expect_answer(copy(by_item, op), 200, answer, "again");
    // The second answer came from the remembered operation, without touching the clipboard.
    EXPECT_EQ(board_->copies.load(), 1);
    EXPECT_EQ(thread_->pending(), 1u);  // the timer was not restarted

    // 4999 ms and then 1 ms reach the 5000 ms asked for; the text must survive the first step and
    // be gone after the second. clock_ does not move here, so the operation is still remembered
    // when it is reused below.
    thread_->advance_ms(4999);
    EXPECT_EQ(board_->inner.text(), "s3");
    thread_->advance_ms(1);
    EXPECT_EQ(board_->inner.text(), std::nullopt);

    // Another text under the same operation is refused; an item without a password too,
    // and the clipboard is left alone.
    const std::string reused =
        R"({"code":"invalid_input","message":"Copy operation reused with different data"})";
    expect_answer(copy(R"("value":"other")", op), 400, reused, "reused");
    // Stands for a copy made by another program. The refused request after it must neither replace
    // nor clear that text.
    board_->inner.write_from_elsewhere("the user's");
    expect_answer(copy(R"("item_id":")" + none.id.to_string() + "\"", uuid()), 400,
                  R"({"code":"invalid_input","message":"Item has no password"})", "none");
    EXPECT_EQ(board_->inner.text(), "the user's");
    // Still the one copy from the start: both refusals came before the board was asked to copy.
    EXPECT_EQ(board_->copies.load(), 1);

    // 300 s later the operation is a new one.
    clock_->advance(std::chrono::seconds(300));
    EXPECT_EQ(copy(by_item, op)->status, 200u);
    EXPECT_EQ(board_->copies.load(), 2);

    board_->inner.fail_next_copy();
    // A fresh operation id, so the answer comes from a real attempt and not from an earlier
    // result.
    expect_answer(copy(R"("value":"v")", uuid()), 500,
                  R"({"code":"internal","message":"NSPasteboard setString failed"})", "failed");
}

TEST_F(BridgeWrites, ClipboardRequestsOutOfBoundsAreRefused) {
    const auto login = add(ItemType::Login, "l", {Field::password("p", "Pw", "x")});
    struct Case {
        std::string what;
        std::uint64_t delay;
        unsigned status;
    };
    const std::string item = R"("item_id":")" + login.id.to_string() + "\"";
    // The edges on both sides: a delay from 1000 to 120000 ms inclusive, and a value from 1 to
    // 131072 bytes (128 * 1024). Exactly one of value and item_id must be given, so neither and
    // both are refused.
    const Case cases[] = {
        {item, 999, 400},
        {item, 1000, 200},
        {item, 120000, 200},
        {item, 120001, 400},
        {R"("value":")" + std::string(131072, 'a') + "\"", 1000, 200},
        {R"("value":")" + std::string(131073, 'a') + "\"", 1000, 400},
        {R"("value":"")", 1000, 400},
        {R"("value":null,"item_id":null)", 1000, 400},
        {R"("value":"a",)" + item, 1000, 400},
    };
    for (const auto& c : cases) {
        // A new operation id for each case, or a later one would be refused as a reuse instead of
        // for its bounds.
        const auto answer =
            post("/api/clipboard", "{" + c.what + R"(,"operation_id":")" + uuid() +
                                       R"(","clear_after_ms":)" + std::to_string(c.delay) + "," +
                                       bound() + "}");
        ASSERT_TRUE(answer);
        // Only the first 40 characters are printed, to keep a 128 KiB value out of the failure
        // message.
        EXPECT_EQ(answer->status, c.status) << c.what.substr(0, 40) << " " << c.delay;
        if (c.status == 400) {
            EXPECT_EQ(answer->body, R"({"code":"invalid_input","message":"Invalid copy request"})");
        }
    }
    // A negative delay fails while the body is read, before the range check, so it is a 422. It
    // stands outside the table because the table's delay is unsigned.
    EXPECT_EQ(post("/api/clipboard", R"({"value":"a","operation_id":")" + uuid() +
                                         R"(","clear_after_ms":-1,)" + bound() + "}")
                  ->status,
              422u);
    // Here a malformed operation_id already fails as part of the body, whereas the save route
    // answers 400 to one.
    EXPECT_EQ(post("/api/clipboard",
                   R"({"value":"a","operation_id":"x","clear_after_ms":1000,)" + bound() + "}")
                  ->status,
              422u);
}

// A lock that lands while the copy is being made: the copy comes off again at once and
// the answer says the vault is locked.
TEST_F(BridgeWrites, AClipboardCopyMadeDuringALockIsRemoved) {
    // The hook runs once the text is on the board, so the lock falls between the copy and the
    // answer. Locking before the request would not reach this path.
    board_->during_copy = [this] { state_->session()->lock(); };
    const auto answer = post("/api/clipboard", R"({"value":"secret","operation_id":")" + uuid() +
                                                   R"(","clear_after_ms":5000,)" + bound() + "}");
    expect_answer(answer, 423, R"({"code":"vault_locked","message":"Vault is locked"})", "locked");
    // One copy was made, so the empty board below means that the text was taken off again, not
    // that it never got there.
    EXPECT_EQ(board_->copies.load(), 1);
    EXPECT_EQ(board_->inner.text(), std::nullopt);
    std::lock_guard lock(ipc().idempotency_cache.mutex);
    // Nothing is remembered for the failed copy, so a retry with the same operation id is not told
    // that the text was copied.
    EXPECT_TRUE(ipc().idempotency_cache.entries.empty());
}

class BridgeCandidates : public BridgeWrites {
protected:
    // Both ids are new by default, so Owner{} is a stranger to all stored candidates. Setting only
    // the owner gives another tab of the same owner.
    struct Owner {
        std::string owner = common::Uuid::new_v4().to_string();
        std::string tab = common::Uuid::new_v4().to_string();
    };
    // Owner, tab and session together decide which candidates a request can reach. Like bound(),
    // it ends without a comma.
    std::string scope(const Owner& who) const {
        return R"("owner_id":")" + who.owner + R"(","tab_key":")" + who.tab + R"(",)" + bound();
    }
    std::optional<testing::HttpAnswer> put(const Owner& who, const std::string& id,
                                           const std::string& op, std::string fields) {
        return post("/api/candidates/put", R"({"candidate_id":")" + id + R"(","operation_id":")" +
                                               op + R"(",)" + scope(who) + "," + fields + "}");
    }
    std::optional<testing::HttpAnswer> act(std::string_view route, const Owner& who,
                                           const std::string& id, const std::string& op) {
        std::string body = R"({"candidate_id":")" + id + "\",";
        // An empty op leaves the member out altogether instead of sending an empty string.
        if (!op.empty()) body += R"("operation_id":")" + op + "\",";
        return post(route, body + scope(who) + "}");
    }
    std::optional<testing::HttpAnswer> list(const Owner& who) {
        return post("/api/candidates/list", "{" + scope(who) + "}");
    }
    // The capitals in the host, the query and the fragment are there on purpose: the stored URL
    // must come back without them.
    static constexpr std::string_view kLogin =
        R"("name":"Shop","username":"ann","password":"hunter2","url":"https://Shop.TEST/login?next=1#top")";
};

TEST_F(BridgeCandidates, PutListCommitAndDelete) {
    // Set up before the first request, so that the check at the end covers the log of the whole
    // exchange.
    common::LogCapture logs;
    const Owner who;
    const std::string id = uuid(), op = uuid();
    // A fixed time makes the expiry a known number: 1700000000 s plus 120 s is 1700000120000 ms.
    clock_->set({1'700'000'000, 0});
    const auto put_answer = put(who, id, op, std::string(kLogin));
    ASSERT_EQ(put_answer->status, 200u) << put_answer->body;
    // What the extension gets to see: no password, the host in lower case, the query and fragment
    // cut off. With no item_id the kind is "save".
    const std::string record = R"({"candidate_id":")" + id +
                               R"(","expires_at_ms":1700000120000,"item_id":null,"kind":"save",)"
                               R"("name":"Shop","session_id":")" +
                               session_id() +
                               R"(","url":"https://shop.test/login","username":"ann"})";
    EXPECT_EQ(put_answer->body, record);
    // The same put again gets the first answer, even with another password.
    clock_->set({1'700'000'050, 0});
    // Fifty seconds on, the expiry in the answer is unchanged, so repeating a put does not extend
    // the candidate's life. The other password and URL are dropped; the commit below still writes
    // "hunter2".
    EXPECT_EQ(put(who, id, op, R"("name":"Shop","password":"other","url":"https://a.test")")->body,
              record);
    expect_answer(list(who), 200, "[" + record + "]", "listed");
    expect_answer(list(Owner{}), 200, "[]", "another owner");
    Owner other_tab{.owner = who.owner};
    expect_answer(list(other_tab), 200, "[]", "another tab");
    // Another tab gets the same 404 as for a candidate that does not exist. Only a put with the
    // taken id, below, is told that it is in use.
    expect_answer(act("/api/candidates/commit", other_tab, id, op), 404,
                  R"({"code":"item_not_found","message":"Item not found"})", "other tab");
    expect_answer(act("/api/candidates/delete", other_tab, id, op), 404,
                  R"({"code":"item_not_found","message":"Item not found"})", "other tab");
    expect_answer(put(other_tab, id, op, std::string(kLogin)), 400,
                  R"({"code":"invalid_input","message":"Candidate identifier is already in use"})",
                  "taken");
    expect_answer(act("/api/candidates/commit", who, id, ""), 400,
                  R"({"code":"invalid_input","message":"Candidate operation does not match"})",
                  "no operation");
    // None of the refused requests above wrote anything; a put alone never does.
    EXPECT_TRUE(items().empty());

    // Two commits: one write, the same answer; a committed candidate is no longer listed.
    const auto first = act("/api/candidates/commit", who, id, op);
    ASSERT_EQ(first->status, 200u) << first->body;
    EXPECT_EQ(first->body,
              R"({"id":")" + op + R"(","session_id":")" + session_id() + R"(","updated":false})");
    EXPECT_EQ(act("/api/candidates/commit", who, id, op)->body, first->body);
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(password_of(*common::Uuid::parse(op)), "hunter2");
    expect_answer(list(who), 200, "[]", "committed");
    expect_answer(act("/api/candidates/delete", who, id, ""), 200, R"({"deleted":true})",
                  "deleted");
    // Deleting what is gone succeeds, so a client can repeat a delete whose answer it lost. A
    // commit after the delete is a 404, although the same commit was answered before it.
    expect_answer(act("/api/candidates/delete", who, id, ""), 200, R"({"deleted":true})",
                  "gone already");
    expect_answer(act("/api/candidates/commit", who, id, op), 404,
                  R"({"code":"item_not_found","message":"Item not found"})", "deleted");
    EXPECT_FALSE(logs.contains_substring("hunter2"));
}

TEST_F(BridgeCandidates, PutChecksItsFields) {
    const Owner who;
    struct Case {
        std::string fields;
        std::string message;
        // Each case gets a valid operation id of its own unless it sets one, as the last case does
        // to test exactly that.
        std::string op = common::Uuid::new_v4().to_string();
    };
    const std::string password = R"("password":"pw")";
    const Case cases[] = {
        {R"("name":"n","url":"http://a.test",)" + password, "Candidate requires a website origin"},
        {R"("name":"n","url":"a.test",)" + password, "Candidate requires a website origin"},
        {R"("name":"n",)" + password, "Candidate requires a website origin"},
        {R"("name":"n","url":"https://a.test/)" + std::string(4090, 'p') + "\"," + password,
         "Candidate requires a website origin"},
        {R"("name":"n","url":"https://u:p@a.test",)" + password,
         "Website URL must not contain credentials"},
        {R"("name":"n","url":"https://a.test","password":")" + std::string(131073, 'p') + "\"",
         "Invalid candidate size"},
        {R"("name":"n","url":"https://a.test","password":"")", "Invalid candidate size"},
        {R"("name":"n","url":"https://a.test")", "Invalid candidate size"},
        {R"("name":")" + std::string(513, 'n') + R"(","url":"https://a.test",)" + password,
         "Invalid candidate size"},
        {R"("name":"n","url":"https://a.test",)" + password, "Candidate requires operation_id",
         "not-a-uuid"},
    };
    for (const auto& c : cases) {
        expect_answer(put(who, uuid(), c.op, c.fields), 400,
                      R"({"code":"invalid_input","message":")" + c.message + "\"}",
                      c.fields.substr(0, 60));
    }
    // The largest password that is accepted, one byte below the refused case in the table.
    EXPECT_EQ(
        put(who, uuid(), uuid(),
            R"("name":"n","url":"https://a.test","password":")" + std::string(131072, 'p') + "\"")
            ->status,
        200u);
    // Written out by hand because put() adds the session through scope(), and here it has to be
    // left out.
    const auto unbound = post("/api/candidates/put",
                              R"({"candidate_id":")" + uuid() + R"(","owner_id":")" + who.owner +
                                  R"(","tab_key":")" + who.tab + R"(","operation_id":")" + uuid() +
                                  R"(",)" + std::string(kLogin) + "}");
    expect_answer(unbound, 400,
                  R"({"code":"invalid_input","message":"Candidate requires a bound session"})",
                  "unbound");
}

TEST_F(BridgeCandidates, TwentyAtMost) {
    const Owner who;
    // The same login each time, but under new ids: equal credentials are not merged, and each put
    // takes one of the twenty places.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(put(who, uuid(), uuid(), std::string(kLogin))->status, 200u);
    expect_answer(
        put(who, uuid(), uuid(), std::string(kLogin)), 400,
        R"({"code":"invalid_input","message":"Too many pending credentials; save or dismiss one first"})",
        "21st");
}

TEST_F(BridgeCandidates, AFailedCommitLeavesTheCandidatePending) {
    const Owner who;
    const auto login = add(ItemType::Login, "l", {Field::password("p", "Pw", "old")});
    const std::string id = uuid(), op = uuid();
    // The put accepts an update without expected_updated_at; that it is missing only shows at the
    // commit. The item_id makes the kind "update".
    const auto put_answer =
        put(who, id, op, std::string(kLogin) + R"(,"item_id":")" + login.id.to_string() + "\"");
    ASSERT_EQ(put_answer->status, 200u);
    EXPECT_EQ(json_of(*put_answer).at("kind"), "update");
    expect_answer(
        act("/api/candidates/commit", who, id, op), 400,
        R"({"code":"invalid_input","message":"bound login updates require expected_updated_at"})",
        "commit");
    // Still listed after the failed commit, so the user's entry is not lost with the refusal.
    EXPECT_EQ(json_of(*list(who)).size(), 1u);
    EXPECT_EQ(password_of(login.id), "old");
}

// Two commits of one candidate racing each other: one write, equal answers.
TEST_F(BridgeCandidates, RacingCommitsWriteOnce) {
    const Owner who;
    const std::string id = uuid(), op = uuid();
    ASSERT_EQ(put(who, id, op, std::string(kLogin))->status, 200u);
    std::optional<testing::HttpAnswer> answers[2];
    // Each thread writes its own slot, and the join comes before answers[0] is read.
    std::thread racer([&] { answers[0] = act("/api/candidates/commit", who, id, op); });
    answers[1] = act("/api/candidates/commit", who, id, op);
    racer.join();
    ASSERT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(answers[0]->status, 200u) << answers[0]->body;
    EXPECT_EQ(answers[0]->body, answers[1]->body);
    EXPECT_EQ(items().size(), 1u);
    // Both commits aim at the login whose id is op, so a second write would not raise the count;
    // the history has to be empty too.
    EXPECT_TRUE(state_->session()->get_item(*common::Uuid::parse(op))->history.empty());
}

TEST_F(BridgeCandidates, ExpireAfterTwoMinutesAndGoAtALock) {
    const Owner who;
    const std::string id = uuid(), op = uuid();
    ASSERT_EQ(put(who, id, op, std::string(kLogin))->status, 200u);
    clock_->advance(std::chrono::seconds(119));
    // Called directly, so the test does not depend on when the server would sweep by itself.
    bridge::sweep_candidates(ipc());
    EXPECT_EQ(ipc().candidates.size(), 1u);
    EXPECT_EQ(json_of(*list(who)).size(), 1u);
    // 119 s plus 1 s: the candidate is gone at exactly 120 s, not only after it.
    clock_->advance(std::chrono::seconds(1));
    bridge::sweep_candidates(ipc());
    EXPECT_EQ(ipc().candidates.size(), 0u);
    expect_answer(list(who), 200, "[]", "expired");
    // To a commit an expired candidate is unknown, while a delete of it still succeeds, as with
    // one already deleted.
    expect_answer(act("/api/candidates/commit", who, id, op), 404,
                  R"({"code":"item_not_found","message":"Item not found"})", "expired");
    expect_answer(act("/api/candidates/delete", who, id, op), 200, R"({"deleted":true})",
                  "expired");

    // The wall clock's expiry holds too, even while the monotonic age is short.
    ASSERT_EQ(put(who, id, op, std::string(kLogin))->status, 200u);
    // Sets the wall clock to exactly the expiry of the candidate just put. No sweep is called
    // here, so the list itself must leave it out.
    clock_->set({clock_->now().seconds + 120, 0});
    expect_answer(list(who), 200, "[]", "wall clock");

    // A lock drops every candidate: the first request that finds the vault locked takes
    // them (the lock sequence's own clearing is tested with the live state); a new session
    // knows none.
    const std::string other = uuid();
    ASSERT_EQ(put(who, other, op, std::string(kLogin))->status, 200u);
    EXPECT_EQ(post("/api/lock", "{}")->status, 200u);
    EXPECT_FALSE(state_->session()->is_unlocked());
    // The request is refused with 423, and the same request empties the candidates, as the next
    // line checks.
    EXPECT_EQ(list(who)->status, 423u);
    EXPECT_EQ(ipc().candidates.size(), 0u);
    open_vault();
    // scope() reads the session id anew, so this list is bound to the new session and passes the
    // session check; the empty answer means there are no candidates, not that the request was
    // refused.
    expect_answer(list(who), 200, "[]", "after the lock");
    // No candidate that expired or was dropped by the lock reached the vault.
    EXPECT_TRUE(items().empty());
}

}  // namespace bridge_write_routes_test
}  // namespace
}  // namespace corvane::desktop
