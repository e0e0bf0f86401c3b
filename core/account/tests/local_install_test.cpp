// The local installation on its own: the files, the keychain item and the session of a
// key bundle, without the network.
#include <gtest/gtest.h>

#include <fstream>

#include "core/account/local_install.hpp"
#include "core/account/tests/account_fixture.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/kdf.hpp"
#include "crypto/key_hierarchy.hpp"

namespace corvane::core::account {
namespace {
namespace local_install_test {

using testing::code_name;

constexpr std::string_view kPassword = "correct horse battery staple";

class AccountInstallTest : public testing::AccountTest {
protected:
    static AccountMeta account_of(const testing::Device& device) {
        return device.store().load().value();
    }
    static CoreResult<void> install(testing::Device& device, LocalInstallRequest request) {
        return install_local_account(device.context, device.host, std::move(request));
    }
};

TEST_F(AccountInstallTest, InstallationDerivesWithTheAccountsOwnCostsWithinTheBounds) {
    auto& device = new_device("a");
    const crypto::KdfParams costly{.memory_kb = 32768, .iterations = 4, .parallelism = 2};
    auto bundle = crypto::register_account(kPassword, "lena@example.com", costly).value();
    auto request = [&](crypto::KdfParams params) {
        return LocalInstallRequest{.email = "lena@example.com",
                                   .master_password = kPassword,
                                   .secret_key = bundle.secret_key,
                                   .secret_key_display = std::nullopt,
                                   .enc_symmetric_key = bundle.enc_symmetric_key,
                                   .kdf_params = params,
                                   .prepared_symmetric_key = std::nullopt,
                                   .v1_key_material = std::nullopt,
                                   .replace_mode = ReplaceMode::None,
                                   .persist_v1_key_material = false,
                                   .db_open_failure_prefix = "DB open failed: "};
    };
    // Costs the crypto library refuses fail the unlock step; the files are written.
    crypto::KdfParams refused = costly;
    refused.iterations = crypto::kMaxIterations + 1;
    auto installed = install(device, request(refused));
    ASSERT_FALSE(installed);
    EXPECT_EQ(code_name(installed.error()), "internal");
    EXPECT_FALSE(device.context.session->is_unlocked());

    installed = install(device, request(costly));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(device.context.session->is_unlocked());
    EXPECT_EQ(account_of(device).kdf_params, costly);
    EXPECT_EQ(std::filesystem::status(device.context.data_dir).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// Cheap costs: these tests are about the files and the session, not the derivation.
const crypto::KdfParams kQuick{.memory_kb = 8192, .iterations = 1, .parallelism = 1};

LocalInstallRequest request_for(const crypto::RegistrationBundle& bundle, std::string email,
                                ReplaceMode mode) {
    return LocalInstallRequest{.email = std::move(email),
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
    auto& device = new_device("a");
    const auto& dir = device.context.data_dir;
    const auto first = crypto::register_account(kPassword, "old@example.com", kQuick).value();
    ASSERT_TRUE(install(device, request_for(first, "old@example.com", ReplaceMode::None)));
    ASSERT_TRUE(device.context.session->is_unlocked());
    // The old account's cloud configuration, as a sign-in leaves it.
    auto& sync = *device.context.sync;
    ASSERT_TRUE(sync.configure_if_current(
        sync::SyncConfig{.server_url = "http://127.0.0.1:1/api/v1",
                         .access_token = "old-access",
                         .refresh_token = "old-refresh",
                         .device_id = common::Uuid::new_v4().to_string()},
        sync.configuration_version(), device.context.session->generation()));
    { std::ofstream(dir / "vault.db-journal") << "stale"; }

    const auto second = crypto::register_account(kPassword, "new@example.com", kQuick).value();
    const auto generation = device.context.session->generation();
    const auto stops = device.host.count("stop");
    auto installed =
        install(device, request_for(second, "new@example.com", ReplaceMode::LockAndRemove));
    ASSERT_TRUE(installed) << installed.error().message();
    // The old account was stopped before the old file went.
    EXPECT_FALSE(sync.get_config().has_value());
    EXPECT_EQ(device.host.count("stop"), stops + 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.db-journal"));
    EXPECT_TRUE(device.context.session->is_unlocked());
    EXPECT_NE(device.context.session->generation(), generation);
    EXPECT_EQ(account_of(device).email, "new@example.com");
    EXPECT_FALSE(account_of(device).enc_v1_key_material.has_value());
    // The old account's Secret Key item stays; the new one is there too.
    EXPECT_EQ(device.keys->size(), 2U);

    // Overwrite with no database there: the missing file is no failure.
    std::filesystem::remove(dir / "vault.db");
    EXPECT_TRUE(install(device, request_for(second, "new@example.com", ReplaceMode::Remove)));
}

TEST_F(AccountInstallTest, AKeychainThatCannotKeepTheKeyDoesNotStopTheInstallation) {
    // The account exists on the service by now: a desktop without a keyring must still
    // get its vault, and the user types the Secret Key at the next unlock.
    auto& device = new_device("a");
    const auto& dir = device.context.data_dir;
    const auto bundle = crypto::register_account(kPassword, "kc@example.com", kQuick).value();
    device.keys->fail_with(
        "The name org.freedesktop.secrets was not provided by any .service files");
    auto installed = install(device, request_for(bundle, "kc@example.com", ReplaceMode::None));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir / "account.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "vault.db"));
    EXPECT_TRUE(device.context.session->is_unlocked());
    EXPECT_EQ(device.keys->size(), 0U);
    // What the session needs the key for later (the cloud sign-in) finds it, for this
    // session only.
    const auto held = device.keys->find("kc@example.com", device.context.session->generation());
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->view(), bundle.secret_key.to_display_string().view());
    device.host.stop_current_account();
    EXPECT_FALSE(device.keys->find("kc@example.com", device.context.session->generation()).value());

    // A database of another key in the way fails the open with the flow's text.
    device.keys->fail_with(std::nullopt);
    const auto other = crypto::register_account(kPassword, "kc2@example.com", kQuick).value();
    installed = install(device, request_for(other, "kc2@example.com", ReplaceMode::None));
    ASSERT_FALSE(installed);
    EXPECT_EQ(code_name(installed.error()), "database_error");
    EXPECT_TRUE(installed.error().message().starts_with("DB open: "))
        << installed.error().message();
}

}  // namespace local_install_test
}  // namespace
}  // namespace corvane::core::account
