/*
 * Checks where the per-user data folder is placed and how the account file and the
 * reauthentication marker are written into it: contents, permission bits, log records and error
 * texts. The folder cases swap process-wide environment variables through a scoped guard. The file
 * cases run on an application state built over a nested path, so the helpers have to create the
 * folder themselves, and results are read back from disk.
 */
#include "desktop/state/account_files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "desktop/state/data_dir.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace account_files_test {

// Sets an environment variable (none = unset) for the life of the object.
class ScopedEnv {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the object; the
    // literals used here do.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied at once, as the pointer from getenv may become invalid when the variable is
        // changed below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset is removed again rather than set to an empty text, since the two
    // are different states.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, ComesFromTheUserDataFolderAndNeverFromTheWorkingDirectory) {
    struct Case {
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::optional<std::string> expected;  // none: an error
    };
    // An empty or relative XDG folder falls back to HOME, and HOME must itself be absolute:
    // "share" with "home" leaves no usable folder and gives the error.
    const Case cases[] = {
        {"/data", "/home/ada", "/data/io.tervik.corvane"},
        {std::nullopt, "/home/ada", "/home/ada/.local/share/io.tervik.corvane"},
        {"", "/home/ada", "/home/ada/.local/share/io.tervik.corvane"},
        // A relative XDG folder is ignored, as the base-directory rules say.
        {"share", "/home/ada", "/home/ada/.local/share/io.tervik.corvane"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
        {"share", "home", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both guards end with the loop pass, so no case sees the variables of the one before.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        const auto dir = data_dir();
        const std::string label =
            c.xdg_data_home.value_or("(unset)") + " / " + c.home.value_or("(unset)");
        if (c.expected) {
            ASSERT_TRUE(dir) << label << ": " << dir.error();
            EXPECT_EQ(dir->string(), *c.expected) << label;
        } else {
            ASSERT_FALSE(dir) << label << ": " << dir->string();
            EXPECT_EQ(dir.error(),
                      "No per-user data folder: set HOME (or XDG_DATA_HOME) to an absolute path");
        }
    }
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat fails, the
// zeroed struct gives 0 besides the recorded failure.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// A file that cannot be opened reads as an empty text, not as an error.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The helpers on an application state whose folder does not exist yet.
class AccountFiles : public testing::CommandHarness {
protected:
    // Replaces the harness's state with one over the nested folder, keeping the harness's keychain
    // services and clock.
    void SetUp() override {
        CommandHarness::SetUp();
        folder_ = dir_ / "share" / "io.tervik.corvane";
        state_ = std::make_unique<AppState>(folder_, keychain_services(), clock_);
    }
    std::filesystem::path folder_;
};

TEST_F(AccountFiles, TheReauthMarkerCreatesAPrivateFolderAndClearingNothingIsSilent) {
    common::LogCapture log;
    account::set_cloud_reauth(*state_, true);
    EXPECT_EQ(read_text(folder_ / ".cloud_needs_reauth"), "1");
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(folder_ / ".cloud_needs_reauth"), 0600u);

    account::set_cloud_reauth(*state_, false);
    EXPECT_FALSE(std::filesystem::exists(folder_ / ".cloud_needs_reauth"));
    // The marker is already gone here, and removing it again must not log anything; the check
    // below covers all three calls.
    account::set_cloud_reauth(*state_, false);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(AccountFiles, AMarkerThatCannotBeWrittenIsAWarningOnly) {
    std::filesystem::create_directories(folder_.parent_path());
    // A regular file at the folder's own path makes creating the directory fail. Its parent has to
    // exist first, or this file could not be written either.
    std::ofstream(folder_) << "a file where the folder should be";
    common::LogCapture log;
    account::set_cloud_reauth(*state_, true);
    const auto records = log.records();
    // Stops the test here on a wrong count, because the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, common::LogLevel::Warn);
    EXPECT_TRUE(records[0].message.starts_with(
        "Failed to update cloud reauthentication marker: Create data directory: "))
        << records[0].message;
}

TEST_F(AccountFiles, SaveWritesTheCurrentVersionAndPersistPassesTheStoresErrorThrough) {
    // The test sets no version, yet the saved file must load as version 4.
    core::account::AccountMeta meta;
    meta.email = "ada@example.com";
    meta.created_at = "2024-05-01T08:15:30+00:00";
    ASSERT_TRUE(account::save(*state_, meta));
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(folder_ / "account.json"), 0600u);
    // A fresh store reads the file, so the values checked come from disk and not from the state.
    auto loaded = core::account::AccountStore(folder_).load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->version, 4u);
    EXPECT_EQ(loaded->email, "ada@example.com");

    // A locked session has no key material to seal: the store's own text comes back and
    // the file is left as it was.
    const auto before = read_text(folder_ / "account.json");
    auto persisted = account::persist_v1_key_material(*state_);
    ASSERT_FALSE(persisted);
    // Either text is accepted: the wrapped encryption error or the plain statement that no key
    // material is loaded.
    EXPECT_TRUE(persisted.error().starts_with("Encrypt local v1 key material: ") ||
                persisted.error() == "V1 key material is not loaded")
        << persisted.error();
    EXPECT_EQ(read_text(folder_ / "account.json"), before);
}

}  // namespace account_files_test
}  // namespace
}  // namespace corvane::desktop
