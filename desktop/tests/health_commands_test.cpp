// The password health and breach commands through the dispatcher, against a real
// unlocked vault, the breach check against a local https stand-in of the range
// service trusted through its own test authority.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/breach/range_query.hpp"
#include "core/testing/tls_test_server.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/commands/health.hpp"
#include "desktop/testing/command_harness.hpp"
#include "runtime/corvane_runtime.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace health_commands_test {

using core::breach::password_sha1_hex;

// Each test gets an unlocked vault with a fresh database and a server of its own. Tests fill the
// vault with login(), prepare the server with answer() or its raw replies, and then run commands
// by name, comparing the JSON that comes back.
class HealthCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        // The base goes first: the lines below use the state and the folder it provides. The keys
        // and the database are then set before the unlock that needs them.
        CommandHarness::SetUp();
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
        // The certificate is issued for localhost, the same host name the base address below uses,
        // so the TLS name check can pass.
        server_ = std::make_unique<core::testing::TlsTestServer>(
            dir_, std::vector<std::string>{"localhost"});
        commands::set_range_service_for_testing(core::breach::RangeService{
            .base = "https://localhost:" + std::to_string(server_->port()),
            .ca_file = server_->ca_file(),
            .timeout = core::breach::kRangeTimeout});
        // The check's progress events are recorded.
        services_ = std::make_unique<CommandServices>(CommandServices{
            *state_, *state_->auto_lock(), lifecycle_, shortcuts_, events_, runtime_.executor()});
    }
    void TearDown() override {
        // The range service is set through a free function and not through the fixture, so it
        // would outlive this test if it were not withdrawn here. The server goes last and is still
        // there while the harness is taken down.
        commands::set_range_service_for_testing(std::nullopt);
        CommandHarness::TearDown();
        server_.reset();
    }

    // A login with a fixed id (0...0n), so that answers can be compared whole.
    void login(std::uint8_t n, std::string_view name, std::vector<vault::Field> fields) {
        auto item = vault::VaultItem::create(vault::ItemType::Login, common::SecretString(name),
                                             clock_->now());
        // Replaces the id that create() gave, before the item is saved, so that the expected JSON
        // can be written with id(n).
        item.id = common::Uuid::parse(id(n)).value();
        auto section = vault::Section::create("default", "Details");
        for (auto& field : fields) section.add_field(std::move(field));
        item.sections.push_back(std::move(section));
        // One second passes for each login, so two logins never share a creation time and no order
        // in an answer hangs on a tie between them.
        clock_->advance_nanos(1'000'000'000);
        ASSERT_TRUE(state_->session()->save_item(item));
    }
    // Lower-case hex without a leading zero: 5 gives "5", 12 gives "c" and 23 gives "17". id()
    // adds the zero it needs.
    static std::string hex(std::uint8_t n) {
        constexpr std::string_view kDigits = "0123456789abcdef";
        std::string out;
        if (n >= 16) out.push_back(kDigits[n >> 4]);
        out.push_back(kDigits[n & 0x0f]);
        return out;
    }
    // The last two digits are the number, padded by hand: 12 ends in "0c". The rest is constant
    // and keeps the shape of a version 4 UUID.
    static std::string id(std::uint8_t n) {
        return "00000000-0000-4000-8000-0000000000" + std::string(n < 16 ? "0" : "") + hex(n);
    }
    // Plays the range protocol for one password. The first five hex digits of its SHA-1 choose the
    // path, and the remaining 35 stand in the body with the count, after a line for another suffix
    // with count 0. The check thus has to find its own suffix and cannot take the first line.
    void answer(std::string_view password, std::uint32_t count) {
        const auto key = password_sha1_hex(password);
        server_->on("/range/" + std::string(key.view().substr(0, 5)),
                    {200,
                     {},
                     "00000000000000000000000000000000000:0\r\n" +
                         std::string(key.view().substr(5)) + ":" + std::to_string(count) + "\r\n",
                     false});
    }
    void expect_error(const testing::Result& result, std::string_view code,
                      std::string_view message) {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_FALSE(result.ok()) << result.json;
        auto value = result.value();
        EXPECT_EQ(value["code"].get<std::string>(), code) << result.json;
        EXPECT_EQ(value["message"].get<std::string>(), message) << result.json;
    }

    std::vector<std::string> progress() const {
        std::vector<std::string> payloads;
        // Other events may be recorded too, so the payloads are picked by name and kept in the
        // order they were sent.
        for (const auto& event : events_.events()) {
            if (event.name == commands::kBreachProgressEvent) payloads.push_back(event.payload);
        }
        return payloads;
    }
    testing::EventShell events_;
    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(23);
    std::unique_ptr<core::testing::TlsTestServer> server_;
};

TEST_F(HealthCommands, HealthReportWithEveryObjectsKeysInOrder) {
    // Both logins share one weak password. Only Bank has a plain http address, and only Shop has a
    // code, so each list in the report has a known membership.
    login(1, "Bank",
          {vault::Field::password("p", "Password", "password"),
           vault::Field::url("u", "Website", "http://bank.example")});
    login(2, "Shop",
          {vault::Field::password("p", "Password", "password"),
           vault::Field::totp("t", "Code", "JBSWY3DPEHPK3PXP")});

    const auto report = run("get_health_report");
    ASSERT_TRUE(report.ok()) << report.json;
    // Bank: weak, reused, insecure, no code (3 + 2 + 1); Shop: weak, reused (3 + 2).
    const auto issue = [&](std::uint8_t n, std::string_view name, std::string_view kind,
                           std::string_view severity, std::string_view detail) {
        // The detail goes in without quotes, since it is null or a number in the JSON.
        return "{\"detail\":" + std::string(detail) + ",\"item_id\":\"" + id(n) +
               "\",\"item_name\":\"" + std::string(name) + "\",\"kind\":\"" + std::string(kind) +
               "\",\"severity\":\"" + std::string(severity) + "\"}";
    };
    // Compared as a whole string, because the order of keys and rows is part of the contract. The
    // score is 100 less Bank's 6 and Shop's 5 points, hence 89. The weak list has Shop first, the
    // reused list has Bank first.
    EXPECT_EQ(report.json, "{\"compromised\":[],\"insecure_sites\":[" +
                               issue(1, "Bank", "insecure_site", "Warning", "null") +
                               "],\"missing_2fa\":[" +
                               issue(1, "Bank", "missing2fa", "Info", "null") + "],\"reused\":[" +
                               issue(1, "Bank", "reused", "Warning", "2") + "," +
                               issue(2, "Shop", "reused", "Warning", "2") +
                               "],\"reused_groups\":[{\"items\":[{\"item_id\":\"" + id(1) +
                               "\",\"item_name\":\"Bank\"},{\"item_id\":\"" + id(2) +
                               "\",\"item_name\":\"Shop\"}]}],\"score\":89,\"weak\":[" +
                               issue(2, "Shop", "weak", "Warning", "0") + "," +
                               issue(1, "Bank", "weak", "Warning", "0") + "]}");

    state_->runtime()->lock();
    expect_error(run("get_health_report"), "internal", "Not unlocked");
}

TEST_F(HealthCommands, BreachRowsInOrderWithProgressAndOneRequestPerRange) {
    // With no logins the check answers an empty list without a request and without even a first
    // progress event.
    EXPECT_EQ(run("check_breaches").json, "[]");
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(progress().empty());

    // Four logins but three different passwords: Zed and Amy share one, so its range needs asking
    // once.
    login(1, "Zed", {vault::Field::password("p", "Password", "hunter2")});
    login(2, "Amy", {vault::Field::password("p", "Password", "hunter2")});
    login(3, "Max", {vault::Field::password("p", "Password", "Tr0ub4dor&3")});
    login(4, "Kim", {vault::Field::password("p", "Password", "unlisted")});
    answer("hunter2", 17);
    answer("Tr0ub4dor&3", 2048);
    // The suffix is listed, but with count 0, which must not make a row for Kim.
    answer("unlisted", 0);

    const auto rows = run("check_breaches");
    ASSERT_TRUE(rows.ok()) << rows.json;
    // The highest count comes first, so Max with 2048 leads; Amy and Zed tie at 17, and Amy comes
    // before Zed.
    EXPECT_EQ(rows.json, "[{\"item_id\":\"" + id(3) +
                             "\",\"item_name\":\"Max\",\"count\":2048},{\"item_id\":\"" + id(2) +
                             "\",\"item_name\":\"Amy\",\"count\":17},{\"item_id\":\"" + id(1) +
                             "\",\"item_name\":\"Zed\",\"count\":17}]");
    EXPECT_EQ(server_->requests().size(), 3u);
    // The total counts the ranges asked, 3, and not the 4 logins. It starts with an event at 0,
    // which makes four events for three requests.
    EXPECT_EQ(progress(),
              (std::vector<std::string>{"{\"done\":0,\"total\":3}", "{\"done\":1,\"total\":3}",
                                        "{\"done\":2,\"total\":3}", "{\"done\":3,\"total\":3}"}));

    // From the vault's cache the second time: nothing to ask, nothing to follow.
    EXPECT_EQ(run("check_breaches").json, rows.json);
    EXPECT_EQ(server_->requests().size(), 3u);
    // The recorder keeps what the first check sent, so 4 means that the second one added nothing.
    EXPECT_EQ(progress().size(), 4u);
}

TEST_F(HealthCommands, BreachFailuresKeepTheirCodes) {
    login(1, "Mail", {vault::Field::password("p", "Password", "pending")});
    // The same split as in answer(), done here so that replies which are not valid range answers
    // can be put on the path.
    const std::string range =
        "/range/" + std::string(password_sha1_hex("pending").view().substr(0, 5));

    server_->on(range, {503, {}, "", false});
    expect_error(run("check_breaches"), "network_error",
                 "Network error: hibp status 503 Service Unavailable");
    // A success status is not enough: a body that does not parse fails the check as well, with the
    // number of the line.
    server_->on(range, {200, {}, "<html>down for maintenance</html>", false});
    expect_error(run("check_breaches"), "network_error",
                 "Network error: hibp body: line 1 of the answer is not a hash suffix and a count");

    // Another login answered: the failed range still fails the whole check, so no
    // password is shown as clean while its range went unasked.
    login(2, "Shop", {vault::Field::password("p", "Password", "checked")});
    answer("checked", 3);
    // Set again, because the step before left the HTML page on this path.
    server_->on(range, {503, {}, "", false});
    expect_error(run("check_breaches"), "network_error",
                 "Network error: hibp status 503 Service Unavailable");

    // Locked while the service holds its answer, then locked from the start.
    answer("pending", 5);
    // The answer just prepared is a good one, so the lock that arrives during the request is the
    // only reason left for the failure.
    server_->before_answer([&](const std::string&) { state_->runtime()->lock(); });
    expect_error(run("check_breaches"), "session_locked", "Not unlocked");
    // Without the hook nothing locks during this run; the session is still locked from the one
    // before.
    server_->before_answer(nullptr);
    expect_error(run("check_breaches"), "session_locked", "Not unlocked");
}

TEST_F(HealthCommands, ACancelledBreachCheckFailsWithTheCancelledCode) {
    // Twelve different passwords, each with a count of at least 1, so a check that runs to its end
    // gives twelve rows. The request bound below says something only while kRangesInFlight is
    // smaller than twelve.
    for (std::uint8_t n = 1; n <= 12; ++n) {
        const std::string password = "breached-" + std::to_string(n);
        login(n, "Login " + std::to_string(n), {vault::Field::password("p", "Password", password)});
        answer(password, n);
    }
    // The user cancels while the first request is with the service.
    std::atomic<bool> cancelled{false};
    // Several requests can be under way at once, so the atomic exchange lets just the first of
    // them cancel. The cancel command runs while check_breaches is still waiting, so the
    // dispatcher has to accept both at the same time.
    server_->before_answer([&](const std::string&) {
        if (!cancelled.exchange(true)) {
            EXPECT_TRUE(run("cancel_breach_check").ok());
        }
    });
    expect_error(run("check_breaches"), "cancelled", "The breach check was cancelled");
    // Requests already sent may still arrive, but after the cancel no new ones may follow.
    EXPECT_LE(server_->requests().size(), core::breach::kRangesInFlight);

    // A cancel before a check does not reach it.
    server_->before_answer(nullptr);
    // The earlier cancel must not linger: this run has to finish and give all twelve rows.
    const auto rows = run("check_breaches");
    ASSERT_TRUE(rows.ok()) << rows.json;
    EXPECT_EQ(rows.value().size(), 12u) << rows.json;
}

}  // namespace health_commands_test
}  // namespace
}  // namespace corvane::desktop
