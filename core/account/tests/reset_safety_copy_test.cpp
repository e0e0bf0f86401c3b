// The copy of the old account that a password reset keeps: the three latest are kept, and
// a reset stopped between any two of its steps leaves the old account whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/client_tests/sync_device.hpp"
#include "core/account/reset_safety_copy.hpp"

namespace corvane::core::account {
namespace {
namespace reset_safety_copy_test {

TEST(ResetSafetyCopy, CopiesOfTheThreeLatestResetsAreKept) {
    const common::testing::TempDir folder("reset-copies");
    const auto& dir = folder.path();
    EXPECT_EQ(move_old_account_aside(dir, {1'700'000'000, 0}).value(), std::nullopt);
    for (std::int64_t i = 0; i < 5; ++i) {
        for (const char* file : {"vault.db", "vault.db-wal", "account.json"})
            std::ofstream(dir / file) << i;
        auto kept = move_old_account_aside(dir, {1'700'000'000 + i, 0});
        ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
        EXPECT_TRUE(std::filesystem::exists(**kept / "vault.db-wal"));
        EXPECT_FALSE(std::filesystem::exists(dir / "vault.db"));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / kResetBackupsFolder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names,
              (std::vector<std::string>{"pre-reset-20231114T221322Z", "pre-reset-20231114T221323Z",
                                        "pre-reset-20231114T221324Z"}));
}

// The old account's files by name, with their bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().filename().string()] = bytes.str();
    }
    return files;
}

// The copy a reset has just made is the one it reports, so it is never the one pruned: not
// when the clock stands behind the earlier copies, not when a name freed by pruning is
// taken again within one second.
TEST(ResetSafetyCopy, TheCopyJustMadeIsNeverTheOnePruned) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> resets;  // the clock's seconds at each reset, in order
    };
    const Case cases[] = {
        {"clock behind the earlier copies", {1'700'000'000, 1'700'000'001, 1'700'000'002, 1'000}},
        {"five resets in one second",
         {1'700'000'000, 1'700'000'000, 1'700'000'000, 1'700'000'000, 1'700'000'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const common::testing::TempDir folder("reset-prune");
        const auto& dir = folder.path();
        for (std::size_t i = 0; i < c.resets.size(); ++i) {
            const std::string content = "reset " + std::to_string(i);
            for (const char* file : {"vault.db", "account.json"})
                std::ofstream(dir / file) << content;
            auto kept = move_old_account_aside(dir, {c.resets[i], 0});
            ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
            EXPECT_EQ(files_in(**kept), (std::map<std::string, std::string>{
                                            {"account.json", content}, {"vault.db", content}}))
                << "reset " << i << " reported " << **kept;
        }
        std::size_t copies = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / kResetBackupsFolder))
            if (entry.path().filename().string().starts_with("pre-reset-")) ++copies;
        EXPECT_EQ(copies, kKeptResetCopies);
    }
}

TEST(ResetSafetyCopy, StoppedBetweenAnyTwoStepsItLeavesTheOldAccountWhole) {
    const common::testing::TempDir folder("reset-kill");
    const auto dir = folder.path() / "data";
    const std::map<std::string, std::string> account = {{"vault.db", "pages"},
                                                        {"vault.db-wal", "committed frames"},
                                                        {"vault.db-shm", "index"},
                                                        {"account.json", "{}"}};
    // A folder made, four links, the rename, four removals.
    constexpr int kSteps = 10;
    for (int stop = 1; stop <= kSteps + 1; ++stop) {
        SCOPED_TRACE("stopped after step " + std::to_string(stop));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& [name, bytes] : account) std::ofstream(dir / name) << bytes;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int steps = 0;
            (void)move_old_account_aside(dir, {1'700'000'000, 0}, [&] {
                if (++steps == stop) ::kill(::getpid(), SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(stop <= kSteps, WIFSIGNALED(status));

        // Whole where it was, or whole in a copy.
        const auto live = files_in(dir);
        bool whole_copy = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir / kResetBackupsFolder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("pre-reset-")) whole_copy |= files_in(entry.path()) == account;
        }
        EXPECT_TRUE(live == account || whole_copy);
        if (stop > kSteps) {
            EXPECT_TRUE(live.empty() && whole_copy);
        }

        // The next reset clears what a stopped one left and makes a whole copy.
        for (const auto& [name, bytes] : account) std::ofstream(dir / name) << bytes;
        const auto kept = move_old_account_aside(dir, {1'700'000'100, 0});
        ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
        EXPECT_EQ(files_in(**kept), account);
        for (const auto& entry : std::filesystem::directory_iterator(dir / kResetBackupsFolder)) {
            EXPECT_TRUE(entry.path().filename().string().starts_with("pre-reset-")) << entry.path();
        }
    }
}

}  // namespace reset_safety_copy_test
}  // namespace
}  // namespace corvane::core::account
