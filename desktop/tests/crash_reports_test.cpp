// Crash reports: child processes that die of a fatal error, and what the next start
// finds of them.
#include "desktop/services/crash_reports.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utf8.hpp"
#include "desktop/testing/files.hpp"

namespace corvane::desktop {
namespace {
namespace crash_reports_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

// `text` has the form of `shape`, where each 'D' stands for a decimal digit.
bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'D' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

enum class Fault { Abort, Segfault, UncaughtException };

// Installs the hooks and dies of `fault`.
[[noreturn]] void crash(const fs::path& home, Fault fault) {
    install_crash_hooks(home, "0.1.0");
    std::error_code ignored;
    fs::create_directories(home / "logs", ignored);
    set_crash_log_destination(home / "logs", true);
    switch (fault) {
        case Fault::Abort:
            std::abort();
        case Fault::Segfault:
            ::raise(SIGSEGV);
            break;
        case Fault::UncaughtException:
            // On a thread of its own, as a worker of the program would meet it.
            std::thread([] { throw std::runtime_error("boom in a worker"); }).join();
            break;
    }
    std::_Exit(0);
}

// Killed by `signal`; under AddressSanitizer its own handler, which the hook hands a
// SIGSEGV on to, ends the process with an error status instead.
struct DiedOf {
    int signal;
    bool operator()(int status) const {
        if (WIFSIGNALED(status)) return WTERMSIG(status) == signal;
        return signal == SIGSEGV && WIFEXITED(status) && WEXITSTATUS(status) != 0;
    }
};

class CrashReportsTest : public ::testing::Test {
protected:
    CrashReportsTest() { fs::create_directories(home_); }

    common::testing::TempDir temp_{"crash"};
    fs::path home_ = temp_.file(".corvane");
};

TEST_F(CrashReportsTest, AFatalErrorLeavesAReportTheNextStartFindsOnce) {
    const struct {
        Fault fault;
        int signal;
        std::string_view panic;
    } cases[] = {
        {Fault::Abort, SIGABRT, "fatal signal 6 (SIGABRT)"},
        {Fault::Segfault, SIGSEGV, "fatal signal 11 (SIGSEGV)"},
        {Fault::UncaughtException, SIGABRT, "uncaught exception: boom in a worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.panic);
        fs::remove_all(home_);
        fs::create_directories(home_);
        EXPECT_EXIT(crash(home_, c.fault), DiedOf{c.signal}, "Corvane stopped on fatal signal");

        const auto name = take_pending_crash(home_);
        ASSERT_TRUE(name);
        EXPECT_TRUE(has_shape(*name, "DDDD-DD-DD_DDDDDD.log")) << *name;
        EXPECT_FALSE(take_pending_crash(home_));  // once only
        EXPECT_FALSE(fs::exists(home_ / kCrashPendingFile));

        const fs::path report = home_ / "crashes" / *name;
        struct stat info {};
        ASSERT_EQ(::stat(report.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string text = read_file(report);
        // The heading, then "time: " with the local time and its offset, version and system.
        constexpr std::string_view kHeading = "# Corvane Desktop Crash\n\ntime: ";
        ASSERT_TRUE(text.starts_with(kHeading)) << text;
        const std::string_view time_line = std::string_view(text).substr(
            kHeading.size(), text.find('\n', kHeading.size()) - kHeading.size());
        EXPECT_TRUE(has_shape(time_line.substr(0, 19), "DDDD-DD-DDTDD:DD:DD")) << time_line;
        EXPECT_TRUE(
            has_shape(time_line.substr(time_line.size() - 6).substr(1), "DD:DD") &&
            (time_line[time_line.size() - 6] == '+' || time_line[time_line.size() - 6] == '-'))
            << time_line;
        EXPECT_NE(text.find("\nversion: 0.1.0\nos: linux "), std::string::npos) << text;
        EXPECT_NE(text.find("\n\n## Panic\n\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.panic), std::string::npos) << text;
        const auto backtrace = text.find("\n\n## Backtrace\n\n");
        ASSERT_NE(backtrace, std::string::npos) << text;
        EXPECT_GT(text.size(), backtrace + 20) << "a backtrace follows its heading";

        // The one log line, in the logging set-up's JSON layout.
        std::string line;
        for (const auto& entry : fs::directory_iterator(home_ / "logs")) {
            line = read_file(entry.path());
            struct stat log_info {};
            ASSERT_EQ(::stat(entry.path().c_str(), &log_info), 0);
            EXPECT_EQ(log_info.st_mode & 0777, 0600u);
        }
        ASSERT_FALSE(line.empty());
        ASSERT_TRUE(line.ends_with("\n"));
        const auto value = common::json::parse(line.substr(0, line.size() - 1));
        ASSERT_TRUE(value) << line;
        EXPECT_EQ((*value)["level"], "ERROR");
        EXPECT_EQ((*value)["target"], "crash");
        EXPECT_EQ((*value)["fields"]["message"], "panic captured to " + report.string());
    }
}

TEST_F(CrashReportsTest, ThirtyNewestReportsAreKeptAndNothingElseIsTouched) {
    const fs::path crashes = home_ / "crashes";
    fs::create_directories(crashes / "a-folder");
    const std::int64_t day = 86'400;
    const std::int64_t base = 1'700'000'000;
    for (int i = 0; i < 29; ++i) {
        const fs::path report = crashes / ("2023-11-" + std::to_string(10 + i % 10) + "_0000" +
                                           std::to_string(10 + i) + ".log");
        write_file(report, "old report");
        set_mtime(report, base + i * day);
    }
    // Older than all: a file of another name, a folder and a link with a report's name, and
    // the oldest report, which alone goes.
    write_file(crashes / "notes.txt", "not a report");
    set_mtime(crashes / "notes.txt", base - day);
    set_mtime(crashes / "a-folder", base - 2 * day);
    fs::create_symlink(crashes / "notes.txt", crashes / "2023-11-01_000000.log");
    set_mtime(crashes / "2023-11-01_000000.log", base - 3 * day);
    write_file(crashes / "2023-11-02_000000.log", "the oldest report");
    set_mtime(crashes / "2023-11-02_000000.log", base - 4 * day);

    EXPECT_EXIT(crash(home_, Fault::Abort), DiedOf{SIGABRT}, "");

    const auto name = take_pending_crash(home_);
    ASSERT_TRUE(name);
    EXPECT_TRUE(fs::exists(crashes / *name));
    EXPECT_FALSE(fs::exists(crashes / "2023-11-02_000000.log"));
    EXPECT_EQ(read_file(crashes / "notes.txt"), "not a report");
    EXPECT_TRUE(fs::is_directory(crashes / "a-folder"));
    EXPECT_TRUE(fs::is_symlink(crashes / "2023-11-01_000000.log"));
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(crashes)) ++count;
    EXPECT_EQ(count, 33u);  // the 30 newest reports, the other file, the folder and the link
}

TEST_F(CrashReportsTest, AnUnwritableHomeLetsTheCrashProceedUnchanged) {
    const fs::path not_a_folder = home_ / "file";
    write_file(not_a_folder, "");
    EXPECT_EXIT(crash(not_a_folder / ".corvane", Fault::Abort), DiedOf{SIGABRT}, "");
    EXPECT_EQ(read_file(not_a_folder), "");
    EXPECT_FALSE(take_pending_crash(not_a_folder / ".corvane"));
}

TEST_F(CrashReportsTest, ANoteOfWhiteSpaceIsNoCrashAndIsRemoved) {
    const struct {
        std::string_view note;
        std::optional<std::string> taken;
    } notes[] = {
        {"  \n\t", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {" 2025-06-01_143055.log\n", "2025-06-01_143055.log"},
    };
    for (const auto& n : notes) {
        write_file(home_ / kCrashPendingFile, n.note);
        EXPECT_EQ(take_pending_crash(home_), n.taken) << n.note;
        // An unreadable (not UTF-8) note is left where it is, and reads as none.
        if (common::is_valid_utf8(n.note)) {
            EXPECT_FALSE(fs::exists(home_ / kCrashPendingFile));
        }
        fs::remove(home_ / kCrashPendingFile);
    }
}

}  // namespace crash_reports_test
}  // namespace
}  // namespace corvane::desktop
