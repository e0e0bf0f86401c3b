// The program's own folders in the home folder: a symbolic link planted at "logs" or
// "crashes" is refused by the start-up, the pruning, the crash retention and the
// diagnostic bundle, and the folders it points at stay exactly as they were.
#include "desktop/services/program_folder.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/services/crash_reports.hpp"
#include "desktop/services/diagnostic_bundle.hpp"
#include "desktop/services/logging.hpp"
#include "desktop/testing/files.hpp"

namespace corvane::desktop {
namespace {
namespace program_folder_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

// Name, content, mode and modification time of every entry: what "untouched" means.
using Snapshot = std::map<std::string, std::tuple<std::string, unsigned, std::int64_t>>;

Snapshot snapshot(const fs::path& dir) {
    Snapshot entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat info {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
        entries[entry.path().filename().string()] = {read_file(entry.path()), info.st_mode & 07777,
                                                     static_cast<std::int64_t>(info.st_mtime)};
    }
    struct stat info {};
    EXPECT_EQ(::lstat(dir.c_str(), &info), 0);
    entries["."] = {"", info.st_mode & 07777, 0};
    return entries;
}

class LinkedProgramFolders : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = root_ / ".corvane";
        fs::create_directories(home_);
        // The user's own folders, with names a log or crash folder could hold, all old.
        const std::int64_t month_ago = common::SystemClock().now().seconds - 30 * 86'400;
        for (const fs::path& dir : {user_logs(), user_crashes()}) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms(0755));
            write_file(dir / "bank-letter.txt", "Dear customer");
            set_mtime(dir / "bank-letter.txt", month_ago);
        }
        for (int day = 1; day <= 10; ++day) {
            const fs::path file = user_logs() / ("corvane.2025-01-" + two_digits(day));
            write_file(file, "a log the user keeps");
            set_mtime(file, month_ago - day);
        }
        for (int i = 0; i < 40; ++i) {
            const fs::path file = user_crashes() / ("2025-01-01_0000" + two_digits(i) + ".log");
            write_file(file, "a report the user keeps");
            set_mtime(file, month_ago - i);
        }
        fs::create_directory_symlink(user_logs(), home_ / "logs");
        fs::create_directory_symlink(user_crashes(), home_ / "crashes");
        before_logs_ = snapshot(user_logs());
        before_crashes_ = snapshot(user_crashes());
    }
    void TearDown() override { set_corvane_home_for_testing(std::nullopt); }

    static std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    fs::path user_logs() const { return root_ / "my-documents"; }
    fs::path user_crashes() const { return root_ / "my-reports"; }
    void expect_untouched() {
        EXPECT_EQ(snapshot(user_logs()), before_logs_);
        EXPECT_EQ(snapshot(user_crashes()), before_crashes_);
        EXPECT_TRUE(fs::is_symlink(home_ / "logs"));
        EXPECT_TRUE(fs::is_symlink(home_ / "crashes"));
    }
    static bool refused(const common::LogCapture& capture, const fs::path& folder) {
        for (const auto& record : capture.records()) {
            if (record.level == common::LogLevel::Warn &&
                record.message.starts_with("Refused the program folder") &&
                !record.fields.empty() && record.fields[0].second == folder.native())
                return true;
        }
        return false;
    }

    core::testing::TempDir temp_;
    const fs::path root_ = temp_.path();
    fs::path home_;
    Snapshot before_logs_, before_crashes_;

    // The start-up's logging set-up, in a child of its own so that this process keeps its
    // logging: it logs, prunes and looks at the crashes folder. The exit status is its
    // verdict, the folders being the child's own.
    int start_up_child() {
        set_corvane_home_for_testing(home_);
        common::LogCapture capture;
        init_tracing(common::SystemClock());
        common::log_error("a line that must not land in the user's folder");
        int refusals = 0;
        for (const auto& record : capture.records())
            if (record.message.starts_with("Refused the program folder")) ++refusals;
        if (refusals != 2) return 10 + refusals;
        if (snapshot(user_logs()) != before_logs_ || snapshot(user_crashes()) != before_crashes_)
            return 2;
        return 0;
    }
};

TEST_F(LinkedProgramFolders, StartUpPruneRetentionAndBundleLeaveTheTargetsAlone) {
    // A fresh process: no log set-up of an earlier test in this one is inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(start_up_child()), ::testing::ExitedWithCode(0), "");
    expect_untouched();

    {
        common::LogCapture capture;
        prune_old_logs(home_ / "logs", common::SystemClock().now());
        EXPECT_TRUE(refused(capture, home_ / "logs"));
    }
    expect_untouched();

    // A crash: the report is not written through the link, and retention deletes nothing.
    EXPECT_EXIT(
        {
            install_crash_hooks(home_, "0.1.0");
            set_crash_log_destination(home_ / "logs", true);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "the crashes folder cannot be opened");
    expect_untouched();
    EXPECT_FALSE(take_pending_crash(home_));

    common::LogCapture capture;
    const auto bundle = export_diagnostic_bundle(home_, "0.1.0", common::SystemClock());
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_TRUE(refused(capture, home_ / "logs"));
    EXPECT_TRUE(refused(capture, home_ / "crashes"));
    int error = 0;
    zip_t* archive = zip_open(bundle->c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr) << error;
    EXPECT_EQ(zip_get_num_entries(archive, 0), 1);  // "system_info.txt" alone
    EXPECT_STREQ(zip_get_name(archive, 0, 0), "system_info.txt");
    zip_discard(archive);
    expect_untouched();
}

TEST(ProgramFolder, OnlyRegularFilesWithTheProgramsNamesAreListed) {
    const core::testing::TempDir temp;
    const fs::path dir = temp.path() / "folder";
    fs::create_directories(dir / "corvane.2025-06-03");  // a folder with a log's name
    for (const char* name :
         {"corvane.2025-06-01", "corvane.2025-6-02", "corvane.today", "2025-06-01_143055.log",
          "2025-06-01_143055.log.bak", "notes.txt", ".corvane.2025-06-01.tmp"})
        write_file(dir / name, "x");
    fs::create_symlink(dir / "notes.txt", dir / "corvane.2025-06-02");
    fs::create_symlink(dir / "notes.txt", dir / "2025-06-02_000000.log");

    auto folder = ProgramFolder::open(dir, /*create=*/false);
    ASSERT_TRUE(folder);
    const struct {
        bool (*own_name)(std::string_view);
        std::string_view listed;
    } cases[] = {{is_log_file_name, "corvane.2025-06-01"},
                 {is_crash_report_name, "2025-06-01_143055.log"}};
    for (const auto& c : cases) {
        auto files = folder->own_files(c.own_name);
        ASSERT_TRUE(files);
        ASSERT_EQ(files->size(), 1u) << c.listed;
        EXPECT_EQ(files->front().name, c.listed);
    }

    const struct {
        fs::path path;
        int error;
    } refusals[] = {{dir / "corvane.2025-06-02", ELOOP},
                    {dir / "notes.txt", ENOTDIR},
                    {dir / "missing", ENOENT}};
    for (const auto& r : refusals) {
        const auto opened = ProgramFolder::open(r.path, /*create=*/false);
        ASSERT_FALSE(opened) << r.path;
        EXPECT_EQ(opened.error(), r.error) << r.path;
    }
    // With `create`, a link is refused all the same and what it names keeps its mode.
    fs::permissions(dir, fs::perms(0755));
    fs::create_directory_symlink(dir, dir.string() + "-link");
    const auto linked = ProgramFolder::open(dir.string() + "-link", /*create=*/true);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), ELOOP);
    EXPECT_EQ(testing::mode_of(dir), 0755u);
    const auto made = ProgramFolder::open(dir / "new", /*create=*/true);
    ASSERT_TRUE(made);
    EXPECT_EQ(testing::mode_of(dir / "new"), 0700u);
}

}  // namespace program_folder_test
}  // namespace
}  // namespace corvane::desktop
