// The local installation on its own: the files, the keychain item and the session of a
// key bundle, without the network.
#include <gtest/gtest.h>

#include <fstream>

#include "core/account/account_store.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/kdf.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/commands/account_install.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/testing/account_fixture.hpp"

namespace corvane::desktop::account_testing {
namespace {

constexpr std::string_view kPassword = "correct horse battery staple";

class AccountInstallTest : public CloudClientTest {
protected:
    static core::account::AccountMeta account_of(const Client& client) {
        return core::account::AccountStore(client.dir).load().value();
    }
};

TEST_F(AccountInstallTest, InstallationDerivesWithTheAccountsOwnCostsWithinTheBounds) {
    Client& client = new_client("a");
    const crypto::KdfParams costly{.memory_kb = 32768, .iterations = 4, .parallelism = 2};
    auto bundle = crypto::register_account(kPassword, "lena@example.com", costly).value();
    auto request = [&](crypto::KdfParams params) {
        return commands::LocalInstallRequest{.email = "lena@example.com",
                                             .master_password = kPassword,
                                             .secret_key = bundle.secret_key,
                                             .secret_key_display = std::nullopt,
                                             .enc_symmetric_key = bundle.enc_symmetric_key,
                                             .kdf_params = params,
                                             .prepared_symmetric_key = std::nullopt,
                                             .v1_key_material = std::nullopt,
                                             .replace_mode = commands::ReplaceMode::None,
                                             .persist_v1_key_material = false,
                                             .db_open_failure_prefix = "DB open failed: "};
    };
    // Costs the crypto library refuses fail the unlock step; the files are written.
    crypto::KdfParams refused = costly;
    refused.iterations = crypto::kMaxIterations + 1;
    auto installed = commands::install_local_account(*client.state, client.shell, request(refused));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code(), AppErrorCode::Internal);
    EXPECT_FALSE(client.state->session()->is_unlocked());

    installed = commands::install_local_account(*client.state, client.shell, request(costly));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_TRUE(client.state->session()->is_unlocked());
    EXPECT_EQ(account_of(client).kdf_params, costly);
    EXPECT_EQ(std::filesystem::status(client.dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// Cheap costs: these tests are about the files and the session, not the derivation.
const crypto::KdfParams kQuick{.memory_kb = 8192, .iterations = 1, .parallelism = 1};

commands::LocalInstallRequest request_for(const crypto::RegistrationBundle& bundle,
                                          std::string email, commands::ReplaceMode mode) {
    return commands::LocalInstallRequest{.email = std::move(email),
                                         .master_password = kPassword,
                                         .secret_key = bundle.secret_key,
                                         .secret_key_display = std::nullopt,
                                         .enc_symmetric_key = bundle.enc_symmetric_key,
                                         .kdf_params = bundle.kdf_params,
                                         .prepared_symmetric_key = std::nullopt,
                                         .v1_key_material = std::nullopt,
                                         .replace_mode = mode,
                                         .persist_v1_key_material = false,
                                         .db_open_failure_prefix = "DB open: "};
}

TEST_F(AccountInstallTest, ReplacingStopsTheOldAccountAndRemovesEveryDatabaseFile) {
    Client& client = new_client("a");
    const auto first = crypto::register_account(kPassword, "old@example.com", kQuick).value();
    ASSERT_TRUE(commands::install_local_account(
        *client.state, client.shell,
        request_for(first, "old@example.com", commands::ReplaceMode::None)));
    ASSERT_TRUE(client.state->session()->is_unlocked());
    // The old account's cloud configuration, as a sign-in leaves it.
    auto& sync = *client.state->sync_manager();
    ASSERT_TRUE(sync.configure_if_current(
        core::sync::SyncConfig{.server_url = "http://127.0.0.1:1/api/v1",
                               .access_token = "old-access",
                               .refresh_token = "old-refresh",
                               .device_id = common::Uuid::new_v4().to_string()},
        sync.configuration_version(), client.state->session()->generation()));
    { std::ofstream(client.dir / "vault.db-journal") << "stale"; }

    const auto second = crypto::register_account(kPassword, "new@example.com", kQuick).value();
    const auto generation = client.state->session()->generation();
    auto installed = commands::install_local_account(
        *client.state, client.shell,
        request_for(second, "new@example.com", commands::ReplaceMode::LockAndRemove));
    ASSERT_TRUE(installed) << installed.error().display();
    // The full lock sequence ran before the old file went.
    EXPECT_FALSE(sync.get_config().has_value());
    EXPECT_EQ(client.shell.count("auto-lock"), 1U);
    EXPECT_FALSE(std::filesystem::exists(client.dir / "vault.db-journal"));
    EXPECT_TRUE(client.state->session()->is_unlocked());
    EXPECT_NE(client.state->session()->generation(), generation);
    EXPECT_EQ(account_of(client).email, "new@example.com");
    EXPECT_FALSE(account_of(client).enc_v1_key_material.has_value());
    // The old account's Secret Key item stays; the new one is there too.
    EXPECT_EQ(client.keychain->size(), 2U);

    // Overwrite with no database there: the missing file is no failure.
    std::filesystem::remove(client.dir / "vault.db");
    EXPECT_TRUE(commands::install_local_account(
        *client.state, client.shell,
        request_for(second, "new@example.com", commands::ReplaceMode::Remove)));
}

TEST_F(AccountInstallTest, AKeychainThatCannotKeepTheKeyDoesNotStopTheInstallation) {
    // The account exists on the service by now: a desktop without a keyring must still
    // get its vault, and the user types the Secret Key at the next unlock.
    Client& client = new_client("a");
    const auto bundle = crypto::register_account(kPassword, "kc@example.com", kQuick).value();
    client.keychain->fail_with(
        "The name org.freedesktop.secrets was not provided by any .service files");
    auto installed = commands::install_local_account(
        *client.state, client.shell,
        request_for(bundle, "kc@example.com", commands::ReplaceMode::None));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_TRUE(std::filesystem::exists(client.dir / "account.json"));
    EXPECT_TRUE(std::filesystem::exists(client.dir / "vault.db"));
    EXPECT_TRUE(client.state->session()->is_unlocked());
    EXPECT_EQ(client.keychain->size(), 0U);
    // What the session needs the key for later (the cloud sign-in) finds it, for this
    // session only.
    const auto held = client.state->held_secret_key()->get("kc@example.com",
                                                           client.state->session()->generation());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->view(), bundle.secret_key.to_display_string().view());
    run_lock_sequence(*client.state, client.shell);
    EXPECT_FALSE(client.state->held_secret_key()->get("kc@example.com",
                                                      client.state->session()->generation()));

    // A database of another key in the way fails the open with the flow's text.
    client.keychain->fail_with(std::nullopt);
    const auto other = crypto::register_account(kPassword, "kc2@example.com", kQuick).value();
    installed = commands::install_local_account(
        *client.state, client.shell,
        request_for(other, "kc2@example.com", commands::ReplaceMode::None));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code(), AppErrorCode::DatabaseError);
    EXPECT_TRUE(installed.error().message().starts_with("DB open: "))
        << installed.error().message();
}

}  // namespace
}  // namespace corvane::desktop::account_testing
