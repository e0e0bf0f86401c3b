// The master password change over the core context: the whole change against the service
// in-process, the refusals before anything is sent, one change at a time, and a local
// step that fails after the commit. The safety snapshot is a plain verified copy here.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/account/master_password.hpp"
#include "core/account/password_change.hpp"
#include "core/account/registration.hpp"
#include "core/account/tests/account_fixture.hpp"
#include "core/account/unlock.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {

namespace fs = std::filesystem;
using testing::code_name;
using testing::kEmail;
using testing::kPassword;

constexpr char kNew[] = "an entirely new master password 42";

// The copy a change writes back when it cannot finish.
class CopySnapshot final : public SafetySnapshot {
public:
    std::expected<void, std::string> take(storage::Database& database,
                                          const fs::path& data_dir) const override {
        if (auto copied = database.backup_to(data_dir / "vault.db.bak"); !copied)
            return std::unexpected(copied.error().message());
        std::error_code error;
        fs::copy_file(data_dir / "account.json", data_dir / "account.json.bak",
                      fs::copy_options::overwrite_existing, error);
        if (error) return std::unexpected(error.message());
        return {};
    }
    std::expected<void, std::string> write_back(const fs::path& data_dir) const override {
        std::error_code error;
        fs::copy_file(data_dir / "vault.db.bak", data_dir / "vault.db",
                      fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::copy_file(data_dir / "account.json.bak", data_dir / "account.json",
                          fs::copy_options::overwrite_existing, error);
        if (error) return std::unexpected(error.message());
        return {};
    }
    std::vector<fs::path> files(const fs::path& data_dir) const override {
        return {data_dir / "vault.db.bak", data_dir / "account.json.bak"};
    }
};

class MasterPasswordTest : public testing::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        auto registered =
            run(register_account(device_.context, device_.host, pool_, kEmail, kPassword));
        ASSERT_TRUE(registered) << registered.error().message();
        ASSERT_TRUE(device_.context.sync->get_config());
    }

    CoreResult<PasswordChanged> change(std::string_view from, std::string_view to) {
        return run(change_master_password(device_.context, device_.host, pool_, snapshot_,
                                          common::SecretString(from), common::SecretString(to)));
    }
    // Which password the account file and the vault open with, after a lock.
    std::string opens_with() {
        device_.context.session->lock();
        if (unlock_with_password(device_.context, kNew, std::nullopt)) return "new";
        if (unlock_with_password(device_.context, kPassword, std::nullopt)) return "old";
        return "neither";
    }

    testing::Device& device_ = new_device("a");
    CopySnapshot snapshot_;
};

TEST_F(MasterPasswordTest, AChangeRekeysTheVaultAndAsksEveryDeviceToSignInAgain) {
    auto changed = change(kPassword, kNew);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->email, kEmail);
    EXPECT_EQ(changed->items_uploaded, 0);
    EXPECT_EQ(changed->key_generation, 2);
    EXPECT_FALSE(changed->new_enc_vault_key.empty());
    EXPECT_EQ(device_.host.count("reauth"), 1U);
    EXPECT_FALSE(device_.context.sync->get_config());
    // Neither the snapshot nor the record is left; the vault opens with the new password.
    const auto& dir = device_.context.data_dir;
    EXPECT_FALSE(fs::exists(dir / "vault.db.bak"));
    EXPECT_FALSE(fs::exists(dir / "account.json.bak"));
    EXPECT_FALSE(fs::exists(dir / kRecordName));
    EXPECT_EQ(opens_with(), "new");
}

TEST_F(MasterPasswordTest, RefusalsBeforeAnythingIsSent) {
    server_->clear_requests();
    const struct {
        const char* password;
        const char* message;
    } weak[] = {
        {"", "New master password must not be empty"},
        {"short one", "New master password must be at least 10 characters"},
        {"aaaaaaaaaaaa", "New master password is too weak"},
    };
    for (const auto& c : weak) {
        auto refused = change(kPassword, c.password);
        ASSERT_FALSE(refused) << c.password;
        EXPECT_EQ(code_name(refused.error()), "invalid_input");
        EXPECT_EQ(refused.error().message(), c.message);
    }
    auto wrong = change("not the old password", kNew);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(code_name(wrong.error()), "wrong_password");
    EXPECT_EQ(wrong.error().message(), "old master password incorrect");

    // One change at a time: the guard held by another is a refusal, for the steps too.
    {
        auto held = device_.context.password_change->mutex().try_lock();
        ASSERT_TRUE(held);
        auto busy = change(kPassword, kNew);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "A master password change is already in progress");
        auto step = run(master_password_change_abort(device_.context, pool_,
                                                     "00000000-0000-4000-8000-000000000001"));
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().message(), "A master password change is already in progress");
    }
    device_.context.session->lock();
    auto locked = change(kPassword, kNew);
    ASSERT_FALSE(locked);
    EXPECT_EQ(code_name(locked.error()), "session_locked");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(MasterPasswordTest, AFailedRekeyAfterTheCommitLeavesTheOldPasswordAndAsksForASignIn) {
    device_.context.password_change->set_step_hook([](Step step) -> std::optional<std::string> {
        if (step == Step::Rekey) return "planted";
        return std::nullopt;
    });
    auto failed = change(kPassword, kNew);
    device_.context.password_change->set_step_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(code_name(failed.error()), "reauth_required");
    EXPECT_EQ(failed.error().message(),
              "Cloud password changed, but local encrypted storage could not be updated "
              "(planted). Re-authenticate with the new password and Secret Key.");
    EXPECT_EQ(device_.host.count("reauth"), 1U);
    EXPECT_EQ(opens_with(), "old");
}

}  // namespace
}  // namespace corvane::core::account
