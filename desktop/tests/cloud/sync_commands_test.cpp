// The sync and device commands, the re-authentication mark, the notification listener
// and the periodic sync through the program's own command table, against the cloud
// service in-process, with the events they emit recorded.
#include "desktop/commands/sync.hpp"
#include "desktop/services/cloud_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cloud/test_server.hpp"
#include "common/log.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace sync_commands_test {

using namespace std::chrono_literals;
using cloud::Injection;
using cloud::Route;

// The auth hash the account is created with. The device sessions come from create_device, so no
// test here has to derive a hash from a password that matches it.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Stands in for the program's shell and keeps the emitted events in order. The mutex is needed
// because the listener and the periodic sync emit from the runtime's executor while the test
// thread reads.
class RecordingShell final : public Shell {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
        changed_.notify_all();
    }
    // Events aimed at one target are dropped, so they never show up in the tests that compare the
    // whole list.
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void request_exit(int) override {}

    // Returns a copy, so a test can walk the list while background tasks go on emitting.
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Searches from the start of the list, so an event emitted before the call counts and the wait
    // cannot miss it. For the same reason an earlier event with the same payload satisfies it
    // unless clear() ran in between. The payload is compared as text, key order included. Gives
    // false after ten seconds.
    bool wait_for(const std::string& event, const std::string& payload) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::find(events_.begin(), events_.end(), std::pair(event, payload)) !=
                   events_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

// An unlocked vault whose account also exists on the in-process service, with two devices
// registered there. Sync starts unconfigured: a test calls configure() when it wants a cloud
// session, and starts the listener or the periodic sync itself.
class SyncCommandsTest : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        // Passes events_ as the shell, so what the commands emit lands in the recorder. The base
        // SetUp has to run first, since state_ is dereferenced here.
        services_ = std::make_unique<CommandServices>(CommandServices{
            *state_, *state_->auto_lock(), lifecycle_, shortcuts_, events_, runtime_.executor()});
        // The service's account uses the vault account's email. It must exist before the devices
        // are created for it, as those results are dereferenced unchecked.
        cloud::AccountSpec spec;
        spec.email = account.email;
        spec.auth_hash = kHash;
        ASSERT_TRUE(server.create_account(spec));
        device = *server.create_device(account.email, "This laptop");
        other = *server.create_device(account.email, "Work desktop");
        unlock();
    }
    // Opens the session directly instead of running the unlock command. The key material set here
    // is the same that other_device_writes() seals with, which is what lets a pull open those
    // rows. The logout test calls this a second time after locking.
    void unlock() {
        auto& session = *state_->session();
        session.set_v1_keys(account.material);
        session.set_db(core::testing::create_database(dir_ / "vault.db", core::testing::raw_key(3),
                                                      session.clock()));
        ASSERT_TRUE(session.unlock_with_session(account.opened()));
    }
    // Closes the connection while state_ still exists. A test may end with its listener connected,
    // as NoticesThatCameDuringAPullAreOnePull does.
    void TearDown() override {
        state_->ws_client()->disconnect();
        CommandHarness::TearDown();
    }

    // Gives the sync manager the session of `device` without any sign-in. The call applies only if
    // the configuration version and the session generation still match, so both are read right
    // here. It can be repeated after a test has dropped the configuration.
    void configure() {
        auto& sync = *state_->sync_manager();
        auto done = sync.configure_if_current(
            {.server_url = server.base_url(),
             .access_token = common::SecretString(device.access_token),
             .refresh_token = common::SecretString(device.refresh_token),
             .device_id = device.device_id.to_string()},
            sync.configuration_version(), state_->session()->session_snapshot().generation);
        ASSERT_TRUE(done) << done.error().message();
    }
    // Items written by the other device, as its push would.
    void other_device_writes(int n) {
        std::vector<cloud::StoredItem> items;
        for (int i = 0; i < n; ++i) {
            // Sealed with the account's own key material, so the row looks like one from a device
            // that shares the account's keys. The service gets only the sealed fields, the id and
            // the time.
            auto row = core::testing::sealed_row(
                core::testing::login("Other " + std::to_string(i), "https://example.com",
                                     clock_->now()),
                account.material);
            cloud::StoredItem stored;
            stored.id = row.id;
            stored.data = row.data;
            stored.enc_item_key = row.enc_item_key;
            stored.updated_at = row.updated_at;
            items.push_back(std::move(stored));
        }
        ASSERT_TRUE(server.write_as_other_device(account.email, std::move(items)));
    }
    // "<absent>" keeps a setting that was never written apart from one stored as an empty string.
    // Logout and a refused refresh leave empty strings, and the tests check for exactly that. The
    // value() call unwraps the database access, value_or() the setting itself.
    std::string setting(std::string_view key) {
        return state_->session()
            ->with_db([&](storage::Database& db) { return db.get_setting(key); })
            .value()
            .value_or("<absent>");
    }
    // The re-authentication mark outside the vault: a file in the data directory that can be read
    // with the database closed. The cloud_needs_reauth setting is its counterpart inside.
    bool marker() const { return std::filesystem::exists(dir_ / ".cloud_needs_reauth"); }
    std::string error_of(const testing::Result& r) { return r.json; }

    cloud::TestServer server;
    core::testing::TestAccount account;
    // The session this desktop syncs as. configure() hands out its tokens, and tests revoke or
    // expire them on the service.
    cloud::DeviceSession device;
    // A second registered device, used as the target of rename and revoke. other_device_writes()
    // does not go through it.
    cloud::DeviceSession other;
    RecordingShell events_;
};

// Covers the refusal without a configuration, then a pull, then a push. The event lists are
// compared whole, so an extra event or another order fails the test.
TEST_F(SyncCommandsTest, SyncNowAnswersItsCountsAndEmitsWhatChanged) {
    auto unconfigured = run("sync_now");
    ASSERT_FALSE(unconfigured.ok());
    EXPECT_EQ(unconfigured.json, R"({"code":"internal","message":"Cloud sync not configured"})");
    EXPECT_TRUE(events_.events().empty());

    configure();
    other_device_writes(3);
    auto pulled = run("sync_now");
    ASSERT_TRUE(pulled.ok()) << pulled.json;
    EXPECT_EQ(pulled.json, R"({"items_pulled":3,"items_pushed":0,"conflicts":0,"auto_merged":0})");
    EXPECT_EQ(events_.events(),
              (Events{{"sync-status-changed", R"({"error_message":null,"state":"idle"})"},
                      {"sync-updated", R"({"items_merged":3})"}}));

    // The next comparison covers the whole list, so the events of the first sync have to go.
    events_.clear();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(state_->session()->save_item(core::testing::login(
            "Mine " + std::to_string(i), "https://example.com", clock_->now())));
    }
    auto pushed = run("sync_now");
    ASSERT_TRUE(pushed.ok()) << pushed.json;
    EXPECT_EQ(pushed.json, R"({"items_pulled":0,"items_pushed":2,"conflicts":0,"auto_merged":0})");
    // Two items went out and none came in, so only the status is emitted: sync-updated reports
    // merged items, and a push alone merges none. The three items pulled before are not counted
    // again.
    EXPECT_EQ(events_.events(),
              (Events{{"sync-status-changed", R"({"error_message":null,"state":"idle"})"}}));

    auto status = run("get_sync_status");
    ASSERT_TRUE(status.ok());
    const auto value = status.value();
    EXPECT_EQ(value["state"], "idle");
    EXPECT_EQ(value["server_url"], server.base_url());
    EXPECT_TRUE(value["last_sync"].is_string());
    EXPECT_EQ(value["pending_changes"], 0);
    EXPECT_TRUE(value["error_message"].is_null());
}

TEST_F(SyncCommandsTest, SyncNowWithARefusedRefreshMarksReauthentication) {
    configure();
    // Both steps are needed. The expired access token makes the sync ask for a renewal, and the
    // revoked refresh token makes the service refuse it.
    ASSERT_TRUE(server.revoke_refresh_token(device.refresh_token));
    server.expire_access_tokens();
    auto failed = run("sync_now");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.json, R"({"code":"auth_expired","message":"Auth expired"})");
    // After a failure sync-updated carries an empty object instead of a count, and
    // sync-auth-expired comes last.
    EXPECT_EQ(
        events_.events(),
        (Events{{"sync-status-changed", R"({"error_message":"Auth expired","state":"error"})"},
                {"sync-updated", "{}"},
                {"sync-auth-expired", "null"}}));
    // The refusal is recorded in the mark file and in the vault's settings, the stored refresh
    // token is emptied, and the sync manager loses its configuration.
    EXPECT_TRUE(marker());
    EXPECT_FALSE(state_->sync_manager()->is_configured());
    EXPECT_EQ(setting("cloud_needs_reauth"), "1");
    EXPECT_EQ(setting("cloud_refresh_token"), "");
}

TEST_F(SyncCommandsTest, KeyGenerationMismatchForcesReauthentication) {
    configure();
    // Gives the sync something to push. The service's key generation is then raised while this
    // session keeps its old key material.
    ASSERT_TRUE(state_->session()->save_item(
        core::testing::login("Mine", "https://example.com", clock_->now())));
    ASSERT_TRUE(server.bump_key_generation(account.email));
    auto failed = run("sync_now");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.value()["code"], "reauth_required");
    EXPECT_TRUE(events_.wait_for("force-reauth", R"({"reason":"key_generation_mismatch"})"));
    EXPECT_TRUE(marker());
    EXPECT_FALSE(state_->sync_manager()->is_configured());

    // Any other error is not the mismatch and changes nothing.
    configure();
    // The mismatch above dropped the configuration, so it was installed again first; otherwise the
    // check after this call would prove nothing.
    EXPECT_FALSE(handle_key_generation_mismatch(events_, *state_, core::CoreError::auth_expired()));
    EXPECT_TRUE(state_->sync_manager()->is_configured());
}

TEST_F(SyncCommandsTest, CloudLogoutEmptiesTheCloudSettingsAndStopsTheSession) {
    configure();
    start_cloud_session_tasks(runtime_.executor(), events_, *state_, server.base_url());
    ASSERT_TRUE(server.wait_ws_connected(device.device_id));

    // Locked: nothing happens, the connection stays.
    state_->session()->lock();
    auto locked = run("cloud_logout");
    EXPECT_EQ(locked.json, R"({"code":"session_locked","message":"Not unlocked"})");
    EXPECT_TRUE(state_->ws_client()->connected());
    EXPECT_TRUE(state_->sync_manager()->is_configured());
    unlock();

    auto done = run("cloud_logout");
    ASSERT_TRUE(done.ok()) << done.json;
    EXPECT_FALSE(state_->ws_client()->connected());
    // The client is disconnected as soon as the command answers, but the service notices the
    // closed socket on its own time, so this side is polled.
    ASSERT_TRUE(server.wait_until(
        [&](cloud::Service& s) { return !s.ws_peer(device.device_id).connected; }));
    for (const char* key :
         {"cloud_server_url", "cloud_device_id", "cloud_refresh_token", "cloud_needs_reauth"}) {
        // Empty, not "<absent>": logout writes an empty string under each of these keys.
        EXPECT_EQ(setting(key), "") << key;
    }
    EXPECT_EQ(
        run("get_sync_status").json,
        R"({"state":"not_configured","server_url":null,"last_sync":null,"pending_changes":0,"error_message":null})");
}

TEST_F(SyncCommandsTest, DeviceCommands) {
    auto unconfigured = run("list_cloud_devices");
    EXPECT_EQ(unconfigured.json,
              R"({"code":"auth_expired","message":"cloud authentication has expired"})");
    configure();

    auto listed = run("list_cloud_devices");
    ASSERT_TRUE(listed.ok()) << listed.json;
    const auto rows = listed.value();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Of the two devices from SetUp, only the one whose id is in the sync configuration is
        // marked as current.
        EXPECT_EQ(row["is_current"].get<bool>(), row["id"] == device.device_id.to_string());
        EXPECT_TRUE(row["last_sync"].is_null());
    }

    const std::string other_id = other.device_id.to_string();
    // The id is accepted in upper case as well, so it is not matched as plain text. The
    // surrounding blanks of the name are gone in what the service stores.
    std::string upper = other_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(
        run("rename_cloud_device", R"({"deviceId":")" + upper + R"(","name":"  Work laptop  "})")
            .json,
        "null");
    const auto names = server.devices(account.email).value();
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [](const cloud::Device& d) { return d.name == "Work laptop"; }));

    // The limit counts characters, not bytes: 100 of these take 300 bytes in UTF-8 and pass, and
    // the 101st is refused.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "机";
    EXPECT_EQ(run("rename_cloud_device",
                  R"({"deviceId":")" + other_id + R"(","name":")" + hundred + R"("})")
                  .json,
              "null");
    const std::string too_long =
        R"({"code":"invalid_input","message":"device name must contain 1 to 100 characters"})";
    EXPECT_EQ(run("rename_cloud_device",
                  R"({"deviceId":")" + other_id + R"(","name":")" + hundred + R"(机"})")
                  .json,
              too_long);
    // The \t stays an escape in the raw string and becomes a tab when the JSON is parsed. Once
    // trimmed the name is empty, which falls under the same limit.
    EXPECT_EQ(
        run("rename_cloud_device", R"({"deviceId":")" + other_id + R"(","name":" \t "})").json,
        too_long);
    EXPECT_EQ(run("rename_cloud_device", R"({"deviceId":"nope","name":"x"})").json,
              R"({"code":"invalid_input","message":"device id is invalid"})");

    // Emptying the request log lets the count below show that revoking the current device is
    // refused locally, before any request is sent.
    server.clear_requests();
    EXPECT_EQ(
        run("revoke_cloud_device", R"({"deviceId":")" + device.device_id.to_string() + "\"}").json,
        R"({"code":"invalid_input","message":"remove this account from the current device instead"})");
    EXPECT_EQ(server.count(Route::RevokeDevice), 0u);

    // A 404 on rename is reported as invalid input, a 502 on revoke as a network error. An
    // injected answer serves one request: the same revoke succeeds when repeated.
    Injection not_found;
    not_found.status = 404;
    server.inject(Route::RenameDevice, not_found);
    EXPECT_EQ(
        run("rename_cloud_device", R"({"deviceId":")" + other_id + R"(","name":"x"})").json,
        R"({"code":"invalid_input","message":"device rename was rejected with HTTP 404 Not Found"})");
    Injection bad_gateway;
    bad_gateway.status = 502;
    server.inject(Route::RevokeDevice, bad_gateway);
    EXPECT_EQ(
        run("revoke_cloud_device", R"({"deviceId":")" + other_id + "\"}").json,
        R"({"code":"network_error","message":"device revoke returned HTTP 502 Bad Gateway"})");
    EXPECT_EQ(run("revoke_cloud_device", R"({"deviceId":")" + other_id + "\"}").json, "null");
}

TEST_F(SyncCommandsTest, ListenerPullsOnNoticesAndRelaysAccountEvents) {
    configure();
    start_cloud_session_tasks(runtime_.executor(), events_, *state_, server.base_url());
    ASSERT_TRUE(events_.wait_for("sync-status-changed", R"({"ws_connected":true})"));
    // The client may report the handshake before the service has counted it.
    ASSERT_TRUE(server.wait_ws_connected(device.device_id));

    // The item has to be on the service before the notice goes out, or the pull it triggers would
    // find nothing to merge. The revision in the event is the one from the notice.
    other_device_writes(1);
    ASSERT_TRUE(server.ws_send_text(device.device_id, R"({"type":"sync_notify","revision":1})"));
    ASSERT_TRUE(events_.wait_for("sync-updated", R"({"items_merged":1,"revision":1})"));

    ASSERT_TRUE(
        server.ws_send_text(device.device_id, R"({"type":"share_received","share_id":"s-1"})"));
    ASSERT_TRUE(events_.wait_for("share-received", R"({"share_id":"s-1"})"));
    ASSERT_TRUE(server.ws_send_text(device.device_id, R"({"type":"device_revoked"})"));
    ASSERT_TRUE(events_.wait_for("device-revoked", "null"));
    // A device_revoked message is only relayed. Unlike force_logout below, it leaves the
    // configuration in place.
    EXPECT_TRUE(state_->sync_manager()->is_configured());

    // The service's reason reaches the log escaped: it can forge no line of its own.
    common::LogCapture log;
    ASSERT_TRUE(server.ws_send_text(
        device.device_id,
        R"({"type":"force_logout","reason":"account deleted\n[error] forged \u001b[2J"})"));
    ASSERT_TRUE(events_.wait_for("force-logout",
                                 R"({"reason":"account deleted\n[error] forged \u001b[2J"})"));
    EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                             "WS: force_logout: account deleted\\n[error] forged \\u001b[2J"));
    EXPECT_TRUE(marker());
    EXPECT_FALSE(state_->sync_manager()->is_configured());
    // Nothing keeps polling for a session that is gone.
    EXPECT_FALSE(state_->ws_client()->connected());
    ASSERT_TRUE(server.wait_until(
        [&](cloud::Service& s) { return !s.ws_peer(device.device_id).connected; }));
}

// A service that sends notice after notice: the ones that came while a pull ran are one
// pull, not one each, and what came behind them is still relayed in its order.
TEST_F(SyncCommandsTest, NoticesThatCameDuringAPullAreOnePull) {
    configure();
    start_cloud_session_tasks(runtime_.executor(), events_, *state_, server.base_url());
    ASSERT_TRUE(events_.wait_for("sync-status-changed", R"({"ws_connected":true})"));
    ASSERT_TRUE(server.wait_ws_connected(device.device_id));

    auto gate = std::make_shared<cloud::Gate>();
    Injection held;
    held.gate = gate;
    // Holds the first pull at the gate. The request log is emptied before the notice is sent, so
    // the count at the end starts with that pull.
    server.inject(Route::SyncPull, held);
    server.clear_requests();
    const std::string notice = R"({"type":"sync_notify","revision":1})";
    ASSERT_TRUE(server.ws_send_text(device.device_id, notice));
    // Without this wait some of the later notices could arrive before the first pull is running,
    // and the count of pulls would vary.
    ASSERT_TRUE(gate->wait_held(1, 10s));
    other_device_writes(1);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(server.ws_send_text(device.device_id, notice));
    ASSERT_TRUE(
        server.ws_send_text(device.device_id, R"({"type":"share_received","share_id":"s-1"})"));
    // The client answers a ping only after it has read, and passed on, every frame before it.
    ASSERT_TRUE(server.ws_send_text(device.device_id, R"({"type":"ping"})"));
    ASSERT_TRUE(server.wait_until([&](cloud::Service& s) {
        const auto texts = s.ws_peer(device.device_id).texts_received;
        return std::find(texts.begin(), texts.end(), R"({"type":"pong"})") != texts.end();
    }));
    gate->release();

    ASSERT_TRUE(events_.wait_for("share-received", R"({"share_id":"s-1"})"));
    // One pull for the first notice, held at the gate, and one for the 50 that came meanwhile. The
    // count is final here because share-received, sent behind the notices, is relayed only after
    // their pull.
    EXPECT_EQ(server.count(Route::SyncPull), 2u);
    ASSERT_TRUE(events_.wait_for("sync-updated", R"({"items_merged":1,"revision":1})"));
    // Both searches run on one copy, since the positions compared below must belong to the same
    // vector.
    const auto events = events_.events();
    const auto pulled = std::find(
        events.begin(), events.end(),
        std::pair<std::string, std::string>("sync-updated", R"({"items_merged":1,"revision":1})"));
    const auto shared =
        std::find(events.begin(), events.end(),
                  std::pair<std::string, std::string>("share-received", R"({"share_id":"s-1"})"));
    EXPECT_LT(pulled, shared);
}

// A tick of 20 ms keeps the test short. The items are on the service before the task starts, so a
// single pull brings both and the count is 2.
TEST_F(SyncCommandsTest, PeriodicSyncRunsOnTicksAndEndsOnAuthExpired) {
    configure();
    other_device_writes(2);
    start_background_sync(runtime_.executor(), events_, *state_, 20ms);
    ASSERT_TRUE(events_.wait_for("sync-updated", R"({"items_merged":2})"));

    // Revoked before the access tokens expire, because ticks keep running in between. The other
    // way round, a tick could renew first and rotate the refresh token, and this call would then
    // name one no longer in use.
    ASSERT_TRUE(server.revoke_refresh_token(device.refresh_token));
    server.expire_access_tokens();
    ASSERT_TRUE(events_.wait_for("sync-auth-expired", "null"));
    // Found even if it was emitted before sync-auth-expired, as wait_for searches the whole list.
    // The mark and the configuration are then read without waiting, so both have to be settled by
    // the time these events are out.
    EXPECT_TRUE(events_.wait_for("sync-updated", "{}"));
    EXPECT_TRUE(marker());
    EXPECT_FALSE(state_->sync_manager()->is_configured());
}

}  // namespace sync_commands_test
}  // namespace
}  // namespace corvane::desktop
