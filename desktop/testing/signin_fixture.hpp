// A device and its account for the sign-in, unlock and account commands: the cloud
// service in-process on 127.0.0.1 (port 0) as the built-in API base, an account made
// with real keys both there and in the data folder ("account.json", the Secret Key in
// the in-memory keychain), and a shell that records the events the commands emit
// (EventShell, command_harness.hpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/test_server.hpp"
#include "common/encoding.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/session/session_handle.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/ws_client.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/memory_keychain.hpp"

namespace corvane::desktop::testing {

inline constexpr char kPassword[] = "correct horse battery staple";
inline constexpr char kEmail[] = "ada@example.com";

class SigninHarness : public CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        crypto::set_account_costs_for_testing(small_params());
        server_ = std::make_unique<cloud::TestServer>();
        ::setenv("CORVANE_API_BASE", server_->base_url().c_str(), 1);
        cloud_runtime_ = std::make_unique<AsyncRuntime>(2, 1);
        services_ = std::make_unique<CommandServices>(
            CommandServices{*state_, *state_->auto_lock(), lifecycle_, shortcuts_, events_,
                            cloud_runtime_->executor()});
    }
    void TearDown() override {
        // The background tasks of a cloud session (listener, periodic sync) are ended
        // with their runtime while the state they hold is still alive.
        state_->ws_client()->disconnect();
        state_->sync_manager()->clear();
        cloud_runtime_.reset();
        CommandHarness::TearDown();
        server_.reset();
        ::unsetenv("CORVANE_API_BASE");
        crypto::set_account_costs_for_testing(std::nullopt);
    }

    // Cheap Argon2id costs: the tests are about the flows, not the derivation.
    static crypto::KdfParams small_params() {
        return {.algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1};
    }

    // The account at the service and on this device; the vault file is made by the
    // first unlock. `params` are the account's key-derivation costs.
    void make_account(bool store_secret_key = true, crypto::KdfParams params = small_params()) {
        auto bundle = crypto::register_account(kPassword, kEmail, params);
        ASSERT_TRUE(bundle);
        ASSERT_TRUE(server_->create_account(cloud::registered_account(kEmail, *bundle)));
        const auto& keys = bundle->account_keys;
        // The sharing key material sealed into the account file, as a sign-in on this
        // device would have left it: items are sealed under its vault key.
        const auto master = crypto::derive_master_key_with_params(
            kPassword, bundle->secret_key.bytes(), kEmail, params);
        ASSERT_TRUE(master);
        auto symmetric = crypto::SymmetricKey::decrypt_with(*master, bundle->enc_symmetric_key);
        ASSERT_TRUE(symmetric);
        core::session::V1KeyMaterial material;
        material.key_generation = 1;
        material.vault_key = keys.vault_key;
        material.share_ed25519_sk = keys.share_ed25519_sk;
        material.share_x25519_sk = keys.share_x25519_sk;
        material.share_ed25519_pk = keys.share_ed25519_pk;
        material.share_x25519_pk = keys.share_x25519_pk;
        core::session::SessionHandle sealer(state_->clock());
        sealer.set_v1_keys(std::move(material));
        auto scratch =
            storage::Database::open_or_create(":memory:", crypto::DatabaseKey(), sealer.clock());
        ASSERT_TRUE(scratch);
        sealer.set_db(std::move(*scratch));
        ASSERT_TRUE(sealer.unlock_with_session(crypto::UnlockedSession(std::move(*symmetric))));
        auto sealed = sealer.export_encrypted_v1_key_material();
        ASSERT_TRUE(sealed && *sealed);

        core::account::AccountMeta meta;
        meta.enc_v1_key_material = std::move(**sealed);
        meta.email = kEmail;
        meta.enc_symmetric_key = bundle->enc_symmetric_key;
        meta.kdf_params = params;
        meta.created_at = "2024-01-01T00:00:00Z";
        ASSERT_TRUE(core::account::AccountStore(dir_).save(meta));
        secret_key_display_ = std::string(bundle->secret_key.to_display_string().view());
        if (store_secret_key) {
            ASSERT_TRUE(desktop::store_secret_key(*keychain_, kEmail, secret_key_display_));
        }
    }

    std::string unlock_body(std::string_view password = kPassword) const {
        return R"({"password":")" + std::string(password) + R"("})";
    }

    std::unique_ptr<cloud::TestServer> server_;
    EventShell events_;
    std::unique_ptr<AsyncRuntime> cloud_runtime_;
    std::string secret_key_display_;
};

}  // namespace corvane::desktop::testing
