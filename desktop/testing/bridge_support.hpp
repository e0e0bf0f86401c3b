// The local API as its tests meet it: the real server started on the async runtime over an
// application state whose vault is really unlocked, with both clocks moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"
#include "desktop/bridge/ipc_server.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/files.hpp"
#include "desktop/testing/http_client.hpp"
#include "desktop/testing/lock_test_support.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::testing {

// The real server over an unlocked vault; POST /api/lock runs the real lock sequence.
class BridgeServerTest : public LockedStateTest {
protected:
    // Leaves the server unstarted, so a test can still change limits_, which config() copies,
    // before it calls start_server().
    void SetUp() override {
        LockedStateTest::SetUp();
        unlock();
    }
    void TearDown() override {
        // The order matters: the server is closed while the runtime can still carry out its work,
        // the runtime stops before the server is released, and the base's teardown comes last
        // because the server works on the base's state. A test that started no server leaves
        // running_ empty.
        if (running_ && running_->server) running_->server->close();
        runtime_.stop();
        running_.reset();
        LockedStateTest::TearDown();
    }

    // Wires a server to the fixture's own state, clock and folder. The config is returned by
    // value, so a test can alter a field before it hands it to start().
    bridge::IpcServerConfig config() {
        bridge::IpcServerConfig made;
        made.data_dir = dir_;
        made.session = state_->session();
        made.lock_callback = make_lock_callback(*state_, shell_);
        made.update_gate = state_->update_recovery();
        made.clipboard = state_->clipboard();
        made.last_seen = state_->extension_last_seen();
        made.live = state_->live_ipc();
        made.clock = clock_;
        made.limits = limits_;
        // The callback captures the fixture, so the server must not outlive it. The counter is
        // atomic because the callback may run on a runtime thread while the test reads it.
        made.vault_changed =
            std::make_shared<const std::function<void()>>([this] { vault_changes_.fetch_add(1); });
        return made;
    }

    std::optional<bridge::RunningIpcServer> start(bridge::IpcServerConfig with) {
        // Blocks the calling thread until the coroutine has finished on the runtime; an exception
        // thrown inside it comes out of get().
        return boost::asio::co_spawn(runtime_.executor(), bridge::start_ipc_server(std::move(with)),
                                     boost::asio::use_future)
            .get();
    }
    void start_server() {
        running_ = start(config());
        // A failed assertion leaves only this function: port_ keeps its earlier value and the
        // caller runs on.
        ASSERT_TRUE(running_);
        port_ = running_->server->port();
    }

    // Read from the folder at each call and not cached, so requests carry what the file holds at
    // that moment.
    std::string token() const { return read_file(dir_ / "api_token"); }
    std::vector<std::pair<std::string, std::string>> headers(std::string bearer = {}) const {
        // An empty argument stands for the token in the file. Any other text is sent as it is, so
        // it must bring its own "Bearer " prefix.
        if (bearer.empty()) bearer = "Bearer " + token();
        return {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Authorization", bearer}};
    }
    std::optional<HttpAnswer> get_status() {
        return http_exchange(port_, http_request("GET", "/api/status", headers()));
    }
    // The gate that config() passes to the server, for a test to switch while the server runs.
    UpdateRecoveryState& gate() { return *state_->update_recovery(); }

    bridge::HttpLimits limits_{};
    std::atomic<int> vault_changes_{0};  // the windows told of a write
    AsyncRuntime runtime_{2, 2};
    std::optional<bridge::RunningIpcServer> running_;
    std::uint16_t port_ = 0;
};

// The real server over a vault that locks and unlocks again with the same vault key, so
// items written before a lock are read back after the next unlock.
class BridgeVaultTest : public BridgeServerTest {
protected:
    void SetUp() override {
        // Calls past BridgeServerTest::SetUp, which would also run unlock(); this fixture unlocks
        // with its own keys in open_vault().
        LockedStateTest::SetUp();
        open_vault();
        start_server();
    }

    // Can be called again after a lock: the database key is rebuilt from the same fixed bytes, and
    // the other keys are members that last as long as the fixture, so the second call opens the
    // same file with the same keys.
    void open_vault() {
        std::array<std::uint8_t, 32> raw{};
        raw.fill(9);
        auto db = storage::Database::open_or_create(
            dir_ / "vault.db",
            crypto::DatabaseKey(crypto::Key32(std::span<const std::uint8_t, 32>(raw))),
            state_->clock());
        ASSERT_TRUE(db) << db.error().message();
        // The session gets its key material and the database before the unlock, which comes last.
        state_->session()->set_v1_keys(material_);
        state_->session()->set_db(std::move(*db));
        auto opened = state_->session()->unlock_with_session(crypto::UnlockedSession(
            crypto::SymmetricKey(crypto::Key32(std::span<const std::uint8_t, 32>(vault_key_)))));
        ASSERT_TRUE(opened) << opened.error().message();
    }

    vault::VaultItem add(vault::ItemType type, std::string name, std::vector<vault::Field> fields,
                         bool favorite = false) {
        auto item = vault::VaultItem::create(type, common::SecretString(name), clock_->now());
        auto section = vault::Section::create("main", "");
        for (auto& field : fields) section.add_field(std::move(field));
        item.sections.push_back(std::move(section));
        item.favorite = favorite;
        const auto saved = state_->session()->save_item(item);
        // ASSERT_TRUE would need a function returning void, so a failed save is recorded with
        // EXPECT_TRUE.
        EXPECT_TRUE(saved) << saved.error().message();
        // The next item is a little newer, as items saved one after another are.
        clock_->advance(std::chrono::milliseconds(1));
        // Read back through the session, so the test gets the item as the vault returns it and not
        // the local copy.
        return *state_->session()->get_item(item.id);
    }

    std::optional<HttpAnswer> post(std::string_view path, std::string body,
                                   std::string bearer = {}) {
        auto with = headers(std::move(bearer));
        with.emplace_back("Content-Type", "application/json");
        return http_exchange(port_, http_request("POST", path, with, body));
    }
    static common::json::Value json_of(const HttpAnswer& answer) {
        auto value = common::json::parse(answer.body);
        EXPECT_TRUE(value) << answer.body;
        // A body that is not JSON fails the test but still gives the caller a default value to
        // work with.
        return value ? *value : common::json::Value();
    }
    std::string session_id() const {
        // Uses the session's generation at the moment of the call, and needs a started server.
        return running_->state->session_id(state_->session()->generation());
    }

    // Generated once, when the fixture is constructed and before SetUp runs. Generating it inside
    // open_vault() would give each unlock a different vault key, and items written before a lock
    // could not be read after it.
    core::session::V1KeyMaterial material_ = [] {
        core::session::V1KeyMaterial material;
        material.key_generation = 1;
        material.vault_key = crypto::VaultKey::generate().value();
        auto ed = crypto::generate_ed25519_keypair().value();
        auto x = crypto::generate_x25519_keypair().value();
        material.share_ed25519_sk = ed.seed;
        material.share_ed25519_pk = ed.public_key;
        material.share_x25519_sk = x.secret_key;
        material.share_x25519_pk = x.public_key;
        return material;
    }();
    // Every byte is 4, while the database key in open_vault() is all 9s, so the two keys differ.
    std::array<std::uint8_t, 32> vault_key_ = [] {
        std::array<std::uint8_t, 32> key{};
        key.fill(4);
        return key;
    }();
};

}  // namespace corvane::desktop::testing
