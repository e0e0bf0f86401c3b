/*
 * Exercises unlocking a vault with a password and Secret Key, against real database files in a
 * temporary directory. Each test arranges the file at db_path, be it current, legacy-keyed,
 * missing or half-made, then passes a request built from the shared account to
 * unlock_with_password. Results are judged by the stage a failure names, the session's state and
 * the files left on disk. For wrong credentials that stage depends on the file: with a vault
 * present the database fails to open, without one the key derivation fails. After a successful
 * unlock the session is locked before the file is opened again.
 */
#include "core/session/password_unlock.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/db_key.hpp"

namespace corvane::core::session {
namespace {
namespace password_unlock_test {

using testing::TempDir;
using testing::TestAccount;

// Members are destroyed in reverse order, so session, declared last, goes first and dir goes last.
// Keep dir at the top, so that the session is gone before the directory its database lives in.
class PasswordUnlockTest : public ::testing::Test {
protected:
    // Only the path is set here; no file exists at it until a test makes one. The tests that need
    // a missing vault depend on this.
    void SetUp() override {
        db_path = dir.path() / "vault.db";
        item = testing::login("Bank");
    }

    // A vault keyed with `key`, holding one item.
    void make_vault(const crypto::DatabaseKey& key) {
        // db is a local, so this handle is gone by the time a test opens the file. The row is
        // sealed with account.material, the same keys that the blob from sealed_material carries.
        auto db = testing::create_database(db_path, key, session.clock());
        testing::put_row(db, testing::sealed_row(item, account.material));
    }
    // Has to match what unlock_with_password derives from the same three inputs, or vaults made
    // with it would not open. Tests also open the file directly with it, to prove which key the
    // file is under.
    crypto::DatabaseKey current_key() const {
        return crypto::derive_db_key(account.password, account.secret_key.bytes(), account.email);
    }

    // Only the credentials and the key material vary; the rest comes from the account. The
    // arguments are views and references that the request may go on pointing at, so pass objects
    // that outlive it.
    PasswordUnlockRequest request(std::string_view password, const crypto::SecretKey& secret_key,
                                  std::optional<std::span<const std::uint8_t>> material = {}) {
        return {.db_path = db_path,
                .password = password,
                .secret_key = secret_key,
                .email = account.email,
                .enc_symmetric_key = account.enc_symmetric_key,
                .kdf_params = account.params,
                .enc_v1_key_material = material,
                .derive_master_key = {}};
    }

    // Gets the blob by exporting it from a second session that holds the account's keys. That
    // session has its own scratch.db, so neither db_path nor the fixture's session is touched, and
    // a test can still start with no vault file.
    crypto::SealedBlob sealed_material() {
        SessionHandle source(session.clock());
        source.set_v1_keys(account.material);
        source.set_db(testing::create_database(dir.path() / "scratch.db", testing::raw_key(1),
                                               source.clock()));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(source.unlock_with_session(account.opened()));
        return source.export_encrypted_v1_key_material().value().value();
    }

    TempDir dir;
    std::filesystem::path db_path;
    TestAccount account;
    vault::VaultItem item;
    SessionHandle session{std::make_shared<common::SystemClock>()};
};

TEST_F(PasswordUnlockTest, RightPasswordAndSecretKeyUnlock) {
    make_vault(current_key());
    const auto blob = sealed_material();
    // Started after the setup, so that the log checks below see the lines of this unlock and not
    // those of sealed_material.
    common::LogCapture log;
    const auto unlocked =
        unlock_with_password(session, request(account.password, account.secret_key, blob));
    ASSERT_TRUE(unlocked) << unlocked.error().error.message();
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_EQ(session.get_v1_keys(), account.material);
    // One indexed item shows that the stored row was read, not just that the database opened.
    EXPECT_EQ(session.with_index([](const vault::SearchIndex& i) { return i.size(); }), 1u);
    EXPECT_TRUE(log.contains_substring("[perf] DB open (v2): "));
    EXPECT_TRUE(log.contains_substring("[perf] Parallel DB open + Argon2id: "));
    EXPECT_FALSE(log.contains_substring("Migrating DB key"));
    EXPECT_GT(unlocked->derivation.count(), 0);
}

TEST_F(PasswordUnlockTest, WrongPasswordOrSecretKeyLeavesTheSessionAlone) {
    make_vault(current_key());
    const auto other_key = crypto::SecretKey::generate().value();
    struct Case {
        std::string password;
        const crypto::SecretKey* secret_key;
    };
    // One input is wrong at a time, so each of the two is shown to matter on its own.
    const std::vector<Case> cases = {{"wrong password", &account.secret_key},
                                     {account.password, &other_key}};
    for (const auto& c : cases) {
        const auto failed = unlock_with_password(session, request(c.password, *c.secret_key));
        ASSERT_FALSE(failed);
        // Both derivations fail; the database's failure is the one reported.
        EXPECT_EQ(failed.error().stage, PasswordUnlockStage::OpenDatabase);
        EXPECT_FALSE(session.is_unlocked());
        // Both cases share one session, so a change left by the first failure would show here as
        // well.
        EXPECT_EQ(session.generation(), 0u);
    }
}

TEST_F(PasswordUnlockTest, LegacyKeyedDatabaseIsRekeyedOnce) {
    // The right credentials, but run through the older derivation, so the current key cannot open
    // this file at first.
    make_vault(
        crypto::derive_db_key_legacy(account.password, account.secret_key.bytes(), account.email));
    common::LogCapture log;
    ASSERT_TRUE(unlock_with_password(session, request(account.password, account.secret_key)));
    EXPECT_TRUE(log.contains(common::LogLevel::Info,
                             "Migrating DB key from v1 (SHA-256) to v2 (PBKDF2)..."));
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "DB key migration to v2 complete"));
    session.lock();

    {
        // The file now opens with the current key directly.
        auto reopened = storage::Database::open(db_path, current_key(), session.clock());
        ASSERT_TRUE(reopened);
        // The row made before the change of key must still be there after it.
        EXPECT_EQ(reopened->list_items().value().size(), 1u);
    }
    // Without this, the migration lines of the first unlock would still be in the capture and the
    // last check would fail.
    log.clear();
    ASSERT_TRUE(unlock_with_password(session, request(account.password, account.secret_key)));
    EXPECT_TRUE(log.contains_substring("[perf] DB open (v2): "));
    EXPECT_FALSE(log.contains_substring("Migrating DB key"));
}

TEST_F(PasswordUnlockTest, MissingVaultFileIsCreatedOnlyForTheRightPassword) {
    // A wrong password or Secret Key creates nothing: a new vault keyed with it would
    // stand where the user's should be.
    const auto other_key = crypto::SecretKey::generate().value();
    for (const crypto::SecretKey* secret_key :
         std::initializer_list<const crypto::SecretKey*>{&account.secret_key, &other_key}) {
        // Exactly one input is wrong in each pass: the wrong password goes with the right Secret
        // Key, and the right password with other_key.
        const std::string password =
            secret_key == &other_key ? account.password : std::string("wrong password");
        const auto failed = unlock_with_password(session, request(password, *secret_key));
        ASSERT_FALSE(failed);
        // With no database to reject the key, the failure has to come from the derivation, unlike
        // the same mistakes against an existing vault.
        EXPECT_EQ(failed.error().stage, PasswordUnlockStage::DeriveKey);
        // The side files count too: a log or journal left behind would sit next to the vault
        // created later under the same name.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(std::filesystem::exists(db_path.string() + suffix)) << suffix;
        }
        EXPECT_EQ(session.generation(), 0u);
    }

    // The right one makes an empty vault under the current key.
    ASSERT_TRUE(unlock_with_password(session, request(account.password, account.secret_key)));
    EXPECT_TRUE(session.is_unlocked());
    EXPECT_TRUE(session.list_items().empty());
    session.lock();
    EXPECT_TRUE(storage::Database::open(db_path, current_key(), session.clock()));
}

TEST_F(PasswordUnlockTest, AnEmptyVaultFileLeftByAKilledCreationIsMadeAgain) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the unlock looks at the file. Empty bytes still create the file.
    const auto write = [](const std::filesystem::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // The vault file is empty in all four cases; what lies beside it decides. A non-empty index or
    // journal does not stop the vault from being made again, but a non-empty log does.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> leftovers;
        bool made_again;
    } cases[] = {
        {"an empty file alone", {{"", ""}}, true},
        {"with an empty log and index", {{"", ""}, {"-wal", ""}, {"-shm", "x"}}, true},
        {"with the journal of its creation", {{"", ""}, {"-journal", "partial"}}, true},
        // A log with frames may hold the vault's pages: it is opened, never replaced.
        {"with a log that holds something", {{"", ""}, {"-wal", "frames"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [suffix, bytes] : c.leftovers) write(db_path.string() + suffix, bytes);
        const auto unlocked =
            unlock_with_password(session, request(account.password, account.secret_key));
        EXPECT_EQ(unlocked.has_value(), c.made_again);
        if (c.made_again) {
            EXPECT_TRUE(session.is_unlocked());
            session.lock();
            EXPECT_TRUE(storage::Database::open(db_path, current_key(), session.clock()));
        } else {
            EXPECT_FALSE(session.is_unlocked());
        }
        // Clears the vault and its side files, so that the next case meets only its own leftovers
        // and not a finished vault.
        remove_vault_files(db_path);
    }
}

// The real window: a child creating the vault is killed the moment its file appears.
TEST_F(PasswordUnlockTest, AKillWhileTheVaultIsCreatedLeavesAnUnlockableAccount) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child uses a session of its own and leaves through _exit, which skips destructors and
    // exit handlers. A normal return would run the rest of the test and the fixture's clean-up in
    // the child as well, on the directory the parent still uses.
    if (child == 0) {
        SessionHandle own(session.clock());
        (void)unlock_with_password(own, request(account.password, account.secret_key));
        ::_exit(0);
    }
    std::error_code error;
    // Polls without sleeping, to strike as soon as the file shows up. The non-blocking waitpid
    // keeps this from spinning forever if the child ends without the file being seen.
    while (!std::filesystem::exists(db_path, error)) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "the child ended first";
        sched_yield();
    }
    ::kill(child, SIGKILL);
    // This wait blocks until the child is dead and reaped, so no other process is writing the
    // vault when the parent unlocks it. The kill may land at various points of the creation, and
    // the unlock has to succeed whatever state the file is in.
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto unlocked =
        unlock_with_password(session, request(account.password, account.secret_key));
    ASSERT_TRUE(unlocked) << unlocked.error().error.message();
    EXPECT_TRUE(session.is_unlocked());
}

TEST_F(PasswordUnlockTest, AFailedStepAfterCreatingTheVaultRemovesIt) {
    // No vault is made first, so the unlock creates one. Flipping the lowest bit of the blob's
    // last byte then makes a later step fail although the credentials are right.
    auto blob = sealed_material();
    blob.back() ^= 1;
    const auto failed =
        unlock_with_password(session, request(account.password, account.secret_key, blob));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stage, PasswordUnlockStage::RestoreKeyMaterial);
    // The new file must go again, or a failed unlock would leave behind a vault that was not there
    // before.
    EXPECT_FALSE(std::filesystem::exists(db_path));
}

TEST_F(PasswordUnlockTest, SymmetricKeyThatDoesNotOpenIsADerivationFailure) {
    make_vault(current_key());
    TestAccount stranger;  // same password and e-mail, another Secret Key and symmetric key
    auto req = request(account.password, account.secret_key);
    // The password, Secret Key and e-mail stay right, so the database key is correct and the file
    // opens. Only the symmetric key cannot be decrypted, which is why the stage is DeriveKey here
    // and not OpenDatabase.
    req.enc_symmetric_key = stranger.enc_symmetric_key;
    const auto failed = unlock_with_password(session, req);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stage, PasswordUnlockStage::DeriveKey);
    EXPECT_EQ(failed.error().error.message(), "Decryption failed");
    EXPECT_EQ(session.generation(), 0u);
}

TEST_F(PasswordUnlockTest, BadKeyMaterialStopsBeforeTheDatabaseIsInstalled) {
    make_vault(current_key());
    auto blob = sealed_material();
    // The same damage as in the test above that creates its vault, but here the file already
    // exists and opens with the right key.
    blob.back() ^= 1;
    const auto failed =
        unlock_with_password(session, request(account.password, account.secret_key, blob));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stage, PasswordUnlockStage::RestoreKeyMaterial);
    // The generation is unchanged and no keys are set, so a blob that fails to restore leaves
    // nothing half-installed in the session.
    EXPECT_EQ(session.generation(), 0u);
    EXPECT_FALSE(session.get_v1_keys());
}

}  // namespace password_unlock_test
}  // namespace
}  // namespace corvane::core::session
