/*
 * Checks how the account record is parsed, saved, updated and sealed on disk, down to exact bytes,
 * permission bits and error texts. The parsing tests feed JSON straight to the reader, mostly as
 * small edits of one minimal text. The store tests each work in a fresh temporary folder, start
 * from a sample record where they need one, and read the files back without the store to see what
 * was really written. The last store test carries key material from one session through the
 * account file into another, which needs keys, a database and an unlock, in that order.
 */
#include "core/account/account_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "common/json/json.hpp"
#include "core/account/account_meta.hpp"
#include "core/tests/vault_fixture.hpp"

namespace corvane::core::account {
namespace {
namespace account_store_test {

using core::testing::TempDir;

// Binary mode keeps every byte, so comparisons are exact. A file that cannot be opened reads as an
// empty string and does not fail the test by itself.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content but does not create the folder, so the caller has to make it first.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat is reported by the check below and then gives mode 0 instead
    // of stray bits.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type but keeps the special bits: a regular file's 0100600 becomes
    // 0600, while a set-user-ID bit would still show and fail the comparison.
    return info.st_mode & 07777;
}

AccountMeta sample() {
    // Version 2 lets the tests see that saving writes 4. The bytes include 255, the largest
    // allowed, and the key material is present but empty, which must be written as [] and not as
    // null.
    return AccountMeta{.version = 2,
                       .email = "ada@example.com",
                       .enc_symmetric_key = {1, 255},
                       .kdf_params = {},
                       .created_at = "2024-05-01T08:15:30Z",
                       .device_id = std::nullopt,
                       .enc_v1_key_material = std::vector<std::uint8_t>{},
                       .biometric_enc_symmetric_key = std::nullopt,
                       .biometric_enc_db_key = std::nullopt};
}

// Leaves out the version and every optional field. The tests below edit this text by position and
// by search, so they depend on the opening brace, the "[1,2]" and "created_at" coming last.
constexpr std::string_view kMinimal =
    R"({"email":"ada@example.com","enc_symmetric_key":[1,2],)"
    R"("kdf_params":{"algorithm":"argon2id","memory_kb":65536,"iterations":3,"parallelism":4},)"
    R"("created_at":"2024-05-01T08:15:30Z"})";

TEST(AccountMeta, ReadsTheStoredForms) {
    const auto minimal = common::json::read<AccountMeta>(kMinimal).value();
    // A record that names no version counts as version 1.
    EXPECT_EQ(minimal.version, 1u);
    EXPECT_EQ(minimal.enc_symmetric_key, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(minimal.device_id || minimal.enc_v1_key_material ||
                 minimal.biometric_enc_symmetric_key || minimal.biometric_enc_db_key);

    std::string extra(kMinimal);
    // Position 1 is just behind the opening brace. An unknown field is skipped with all its nested
    // content, and an explicit null equals a missing field, so the result must match the minimal
    // record.
    extra.insert(1, R"("unknown":{"nested":[1,2,{}]},"device_id":null,)");
    EXPECT_EQ(common::json::read<AccountMeta>(extra).value(), minimal);

    // The array form gives the fields by position, in the order in which they are saved, and the
    // nested costs work the same way. Optional fields at the end may be left out.
    const auto positional = common::json::read<AccountMeta>(
        R"([4,"a@b.c",[9],["argon2id",8,1,1],"2024-05-01T00:00:00Z"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->version, 4u);
    EXPECT_EQ(positional->kdf_params.memory_kb, 8u);
    // All nine places are filled: "dev" is the device, [1] the key material, null the first
    // biometric field and [2] the second. The "t" shows that reading does not check the form of
    // the creation time.
    const auto full = common::json::read<AccountMeta>(
        R"([4,"a@b.c",[9],["argon2id",8,1,1],"t","dev",[1],null,[2]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->device_id, "dev");
    EXPECT_EQ(full->biometric_enc_db_key, (std::vector<std::uint8_t>{2}));
}

TEST(AccountMeta, RefusesBadFiles) {
    struct Case {
        std::string text;
        std::string message_part;
    };
    // Both email values are valid by themselves; the repetition alone must be refused, so neither
    // value silently wins.
    std::string duplicate(kMinimal);
    duplicate.insert(1, R"("email":"eve@example.com",)");
    std::string missing(kMinimal);
    // Cuts from "created_at" to the end and closes the object again, so the JSON stays well formed
    // and the missing field is the only thing wrong.
    missing.replace(missing.find(R"("created_at")"), std::string::npos, R"("x":1})");
    std::string big(kMinimal);
    // The 5 is the length of "[1,2]". 256 is one more than a byte can hold and must be refused,
    // not wrapped to 0.
    big.replace(big.find("[1,2]"), 5, "[1,256]");
    std::string negative(kMinimal);
    negative.replace(negative.find("[1,2]"), 5, "[-1]");
    // Each case pairs a text with a part of its message. The four-element array stops before the
    // required creation time, and 42 is neither an object nor an array.
    const std::vector<Case> cases = {
        {duplicate, "duplicate field `email`"},
        {missing, "missing field `created_at`"},
        {big, "out of range"},
        {negative, "u8"},
        {std::string(kMinimal) + " x", "trailing characters"},
        {R"([4,"a@b.c",[9],["argon2id",8,1,1]])", "struct AccountMeta"},
        {"42", "struct AccountMeta"},
    };
    for (const auto& c : cases) {
        const auto read = common::json::read<AccountMeta>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().to_string().find(c.message_part), std::string::npos)
            << read.error().to_string();
    }
}

// The members are initialized in this order, and each uses the one before it. The data folder is
// only named here, so a first save has to create it.
class AccountStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data_dir = dir.path() / "io.tervik.corvane";
    AccountStore store{data_dir};
};

TEST_F(AccountStoreTest, SaveWritesVersionFourPrettyAndPrivately) {
    const AccountMeta meta = sample();
    ASSERT_TRUE(store.save(meta));
    EXPECT_EQ(meta.version, 2u);  // the caller's record is unchanged
    // The whole text is compared: field order, two-space indents, one array element per line,
    // nulls written out and no newline at the end. Any change to the writer's layout shows up
    // here.
    EXPECT_EQ(read_text(store.paths().account_path()),
              "{\n"
              "  \"version\": 4,\n"
              "  \"email\": \"ada@example.com\",\n"
              "  \"enc_symmetric_key\": [\n"
              "    1,\n"
              "    255\n"
              "  ],\n"
              "  \"kdf_params\": {\n"
              "    \"algorithm\": \"argon2id\",\n"
              "    \"memory_kb\": 65536,\n"
              "    \"iterations\": 3,\n"
              "    \"parallelism\": 4\n"
              "  },\n"
              "  \"created_at\": \"2024-05-01T08:15:30Z\",\n"
              "  \"device_id\": null,\n"
              "  \"enc_v1_key_material\": [],\n"
              "  \"biometric_enc_symmetric_key\": null,\n"
              "  \"biometric_enc_db_key\": null\n"
              "}");
    // File and folder are both open to their owner only, including the folder that the save itself
    // created.
    EXPECT_EQ(mode_of(store.paths().account_path()), 0600u);
    EXPECT_EQ(mode_of(data_dir), 0700u);
    // The loaded record must equal the saved one in everything but the version.
    AccountMeta expected = meta;
    expected.version = 4;
    EXPECT_EQ(store.load().value(), expected);
    EXPECT_TRUE(store.exists());

    // A replacement keeps the mode and leaves no temporary file.
    ASSERT_TRUE(store.save(expected));
    EXPECT_EQ(mode_of(store.paths().account_path()), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"account.json"});
}

TEST_F(AccountStoreTest, LoadReportsUnreadableAndDamagedFiles) {
    // Neither the file nor its folder exists yet; load must report that as a read failure,
    // distinct from the parse failure below.
    const auto missing = store.load();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Read account metadata: ")) << missing.error();
    std::filesystem::create_directories(data_dir);
    // Valid JSON up to the point where it breaks off, so the file can be read and only the parsing
    // fails.
    write_text(store.paths().account_path(), "{\"email\":");
    const auto damaged = store.load();
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with("Parse account metadata: ")) << damaged.error();
    EXPECT_NE(damaged.error().find("line 1"), std::string::npos) << damaged.error();
}

TEST_F(AccountStoreTest, FailedReplaceLeavesNoTemporaryFile) {
    // A folder where the file belongs: the rename cannot replace it.
    std::filesystem::create_directories(store.paths().account_path());
    const auto failed = store.save(sample());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Replace account file: ")) << failed.error();
    EXPECT_FALSE(store.exists());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
        names.push_back(entry.path().filename().string());
    }
    // The one name left is the folder made above. A temporary file from the failed save would
    // appear as a second entry.
    EXPECT_EQ(names, std::vector<std::string>{"account.json"});
}

// Eight threads each append their own number through one store. An update reads, changes and
// writes the record, so two that overlapped would start from the same bytes and one number would
// be lost.
TEST_F(AccountStoreTest, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(store.save(sample()));
    constexpr int kThreads = 8;
    {
        // The inner block ends the threads' lifetime: each jthread joins on destruction, so all
        // updates are finished before the record is loaded.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const auto updated =
                    store.update([t](AccountMeta& meta) -> std::expected<void, std::string> {
                        meta.enc_symmetric_key.push_back(static_cast<std::uint8_t>(t));
                        return {};
                    });
                EXPECT_TRUE(updated) << updated.error();
            });
        }
    }
    auto bytes = store.load().value().enc_symmetric_key;
    // The two bytes of the sample plus eight added ones make 10.
    ASSERT_EQ(bytes.size(), 2u + kThreads);
    // The threads finish in any order, so the added bytes are sorted before the check. The first
    // two stay out of it, or 255 would move to the end; the rest must then be 0 to 7.
    std::sort(bytes.begin() + 2, bytes.end());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bytes[2 + static_cast<std::size_t>(t)], t);

    // A change that fails writes nothing.
    const std::string before = read_text(store.paths().account_path());
    // The change alters the record in memory before it fails, so an unchanged file proves that the
    // result is checked before anything is written.
    EXPECT_FALSE(store.update([](AccountMeta& meta) -> std::expected<void, std::string> {
        meta.email = "changed";
        return std::unexpected(std::string("no"));
    }));
    EXPECT_EQ(read_text(store.paths().account_path()), before);
}

TEST_F(AccountStoreTest, ReauthMarker) {
    // Clearing succeeds even though the data folder does not exist yet.
    EXPECT_TRUE(store.set_cloud_reauth(false));  // nothing to remove
    EXPECT_FALSE(store.cloud_reauth_needed());
    ASSERT_TRUE(store.set_cloud_reauth(true));
    // Setting the mark a second time is no error and leaves the same content.
    ASSERT_TRUE(store.set_cloud_reauth(true));
    EXPECT_TRUE(store.cloud_reauth_needed());
    EXPECT_EQ(read_text(data_dir / ".cloud_needs_reauth"), "1");
    // The mark can be the first thing written for a device, so setting it must create the folder
    // just as privately as a save does.
    EXPECT_EQ(mode_of(data_dir), 0700u);
    ASSERT_TRUE(store.set_cloud_reauth(false));
    EXPECT_FALSE(store.cloud_reauth_needed());
    EXPECT_FALSE(std::filesystem::exists(data_dir / ".cloud_needs_reauth"));
}

// The mark may say why it was set; only a short name of ours is a reason, anything else
// (an older version's "1", a file someone wrote) is the plain mark.
TEST_F(AccountStoreTest, TheReauthMarkCarriesItsReason) {
    // No mark reads as an empty reason, while a mark without a usable reason reads as "1", so the
    // two states stay apart.
    EXPECT_EQ(store.cloud_reauth_reason(), "");
    const struct {
        std::string written;
        std::string read;
    } cases[] = {
        {"backup_restored", "backup_restored"},
        {"password_change_interrupted", "password_change_interrupted"},
        {"1", "1"},
        {"Backup restored", "1"},
        {"backup_restored\n", "1"},
        {std::string(65, 'a'), "1"},
    };
    // Writing accepts every text, and the filter works on reading: a capital letter, a space, a
    // trailing newline or 65 characters turn the reason into "1". The device still counts as
    // needing a new sign-in in each case.
    for (const auto& c : cases) {
        ASSERT_TRUE(store.set_cloud_reauth_reason(c.written));
        EXPECT_TRUE(store.cloud_reauth_needed());
        EXPECT_EQ(store.cloud_reauth_reason(), c.read) << c.written;
    }
    ASSERT_TRUE(store.set_cloud_reauth(false));
    EXPECT_EQ(store.cloud_reauth_reason(), "");
}

TEST_F(AccountStoreTest, ExistsOnlyForARegularFile) {
    EXPECT_FALSE(store.exists());
    // Makes a folder under the account file's own name, so something is there but it is not a
    // regular file.
    std::filesystem::create_directories(store.paths().account_path());
    EXPECT_FALSE(store.exists());
}

TEST_F(AccountStoreTest, KeyMaterialRoundTripsThroughTheAccountFile) {
    core::testing::TestAccount account;
    ASSERT_TRUE(store.save(sample()));
    const std::string before = read_text(store.paths().account_path());

    const auto clock = std::make_shared<common::SystemClock>();
    core::session::SessionHandle locked(clock);
    // With no key material in the session the call fails before touching the file, as the
    // comparison below confirms.
    EXPECT_EQ(store.persist_v1_key_material(locked).error(), "V1 key material is not loaded");
    EXPECT_EQ(read_text(store.paths().account_path()), before);

    // The material is there now but the session has not been unlocked, so there is no key to seal
    // it with. The failure must name this second cause, not the first.
    locked.set_v1_keys(account.material);
    const auto sealed_without_key = store.persist_v1_key_material(locked);
    ASSERT_FALSE(sealed_without_key);
    EXPECT_EQ(sealed_without_key.error(), "Encrypt local v1 key material: Not unlocked");

    core::session::SessionHandle session(clock);
    session.set_v1_keys(account.material);
    session.set_db(
        core::testing::create_database(dir.path() / "vault.db", core::testing::raw_key(3), clock));
    ASSERT_TRUE(session.unlock_with_session(account.opened()));
    ASSERT_TRUE(store.persist_v1_key_material(session));
    const auto meta = store.load().value();
    ASSERT_TRUE(meta.enc_v1_key_material);
    // Storing the key material must leave the other fields alone. The sample already had an empty
    // value in that field, so the real proof of the content is the restore below.
    EXPECT_EQ(meta.email, "ada@example.com");

    // A new session without keys or database: whatever it holds after the restore can only have
    // come from the bytes in the account file and the account's opened key.
    core::session::SessionHandle restored(clock);
    ASSERT_TRUE(
        restored.restore_encrypted_v1_key_material(account.opened(), *meta.enc_v1_key_material));
    EXPECT_EQ(restored.get_v1_keys(), account.material);
}

TEST(AppPaths, NamesTheTwoFiles) {
    // The reset copy takes its files from these same two paths and adds the database suffixes to
    // the second, so a change of either name also changes what a reset moves aside.
    const AppPaths paths("/data");
    EXPECT_EQ(paths.account_path(), std::filesystem::path("/data/account.json"));
    EXPECT_EQ(paths.db_path(), std::filesystem::path("/data/vault.db"));
}

}  // namespace account_store_test
}  // namespace
}  // namespace corvane::core::account
