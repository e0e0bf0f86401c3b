#include "common/testing/temp_dir.hpp"
#include "desktop/commands/data.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace corvane::desktop::commands {
namespace {
namespace private_file_writer_test {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class PrivateFileWriter : public ::testing::Test {
protected:
    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_plain(const std::filesystem::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // Every entry of the folder: after a failure, no temporary file may remain.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
    void expect_error(const AppResult<std::uint64_t>& result, AppErrorCode code,
                      std::string_view prefix) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), code);
        EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    }

    common::testing::TempDir temp_{"export"};
    std::filesystem::path dir_ = temp_.path();
};

TEST_F(PrivateFileWriter, RefusesDestinationsBeforeTouchingTheDisk) {
    const struct {
        std::string path;
        std::string_view message;
    } cases[] = {
        {"/", "Export destination has no parent directory"},
        {"", "Export destination has no parent directory"},
        {"export.csv", "Export destination directory does not exist"},
        {(dir_ / "missing" / "export.csv").string(), "Export destination directory does not exist"},
        {(dir_ / "..").string(), "Invalid export filename"},
        {(dir_ / "sub/").string(), "Export destination directory does not exist"},
    };
    for (const auto& c : cases) {
        auto written = write_private_file(c.path, bytes_of("secret"));
        expect_error(written, AppErrorCode::InvalidInput, c.message);
        EXPECT_EQ(written.error().message(), c.message) << c.path;
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(PrivateFileWriter, ReplacesAnExistingFileWholeWithOwnerOnlyMode) {
    const auto target = dir_ / ".hidden.csv";
    write_plain(target, "an older and much longer export");
    ::chmod(target.c_str(), 0644);
    auto written = write_private_file(target.string(), bytes_of("new"));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{".hidden.csv"});

    auto empty = write_private_file((dir_ / "empty.csv").string(), {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(read(dir_ / "empty.csv"), "");
}

TEST_F(PrivateFileWriter, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
    const auto victim = dir_ / "victim";
    write_plain(victim, "do not touch");
    std::filesystem::create_symlink(victim, dir_ / "link.csv");
    auto written = write_private_file((dir_ / "link.csv").string(), bytes_of("secret"));
    expect_error(written, AppErrorCode::InvalidInput, "Export destination is a symbolic link");
    EXPECT_EQ(read(victim), "do not touch");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.csv"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.csv", "victim"}));
}

TEST_F(PrivateFileWriter, FailuresLeaveNoTemporaryFileBehind) {
    // A folder at the destination: the rename fails.
    std::filesystem::create_directory(dir_ / "folder");
    expect_error(write_private_file((dir_ / "folder").string(), bytes_of("secret")),
                 AppErrorCode::Internal, "Finalize export file: Is a directory (os error 21)");
    EXPECT_EQ(entries(), std::vector<std::string>{"folder"});

    // A write the kernel refuses part-way: the file size limit (EFBIG).
    const auto target = dir_ / "big.csv";
    write_plain(target, "old");
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string data(64 * 1024, 'x');
    auto written = write_private_file(target.string(), bytes_of(data));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    expect_error(written, AppErrorCode::Internal,
                 "Write export file: File too large (os error 27)");
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"big.csv", "folder"}));

    // A folder the process may not write to (not meaningful for root, who may).
    if (::geteuid() != 0) {
        std::filesystem::create_directory(dir_ / "locked");
        ::chmod((dir_ / "locked").c_str(), 0500);
        expect_error(write_private_file((dir_ / "locked" / "x.csv").string(), bytes_of("s")),
                     AppErrorCode::Internal, "Create export file: Permission denied (os error 13)");
        ::chmod((dir_ / "locked").c_str(), 0700);
        EXPECT_TRUE(std::filesystem::is_empty(dir_ / "locked"));
    }
}

TEST_F(PrivateFileWriter, AWriterKilledMidWriteLeavesTheOldFileIntact) {
    const auto target = dir_ / "export.csv";
    write_plain(target, "the complete old export");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel kills the writer (SIGXFSZ) once it writes past 4 KiB.
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string data(1024 * 1024, 'n');
        (void)write_private_file(target.string(), bytes_of(data));
        ::_exit(0);  // not reached: the write is cut off by the signal
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(read(target), "the complete old export");
    // The partial plaintext was in an unnamed file: nothing of it is left beside the target.
    EXPECT_EQ(entries(), std::vector<std::string>{"export.csv"});
}

}  // namespace private_file_writer_test
}  // namespace
}  // namespace corvane::desktop::commands
