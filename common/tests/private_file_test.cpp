// The private-file writer on a real file system: modes, refusals, a failing
// write, a writer racing another, and a writer killed part-way.
#include "common/private_file.hpp"
#include "common/testing/temp_dir.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {
namespace private_file_test {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder and small helpers that look at it by plain file calls,
// so results are not judged by the writer under test.
class PrivateFileTest : public ::testing::Test {
protected:
    fs::path file(std::string_view name) const { return dir_ / name; }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The mode is set after the file is written, so the umask has no say in it.
    static void plant(const fs::path& path, std::string_view content, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, static_cast<fs::perms>(mode));
    }
    static unsigned mode_of(const fs::path& path) {
        // lstat looks at the name itself and does not follow a link. The mask 07777 keeps the
        // setuid, setgid and sticky bits beside the nine permission bits, so a stray one would
        // fail the comparison.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
    // Every name in the folder, hidden ones included.
    std::set<std::string> names() const {
        // Directory order is unspecified; a set makes the comparison independent of it.
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_))
            found.insert(entry.path().filename().string());
        return found;
    }

    // Must stay declared before dir_, whose initializer calls temp_.path(); members are
    // initialized in declaration order.
    common::testing::TempDir temp_{"private-file"};
    fs::path dir_ = temp_.path();
};

// Both kinds of content, and plaintext also as on a file system without unnamed files.
struct Writing {
    std::string_view name;
    Content content;
    bool named;
};
constexpr Writing kWritings[] = {{"ordinary", Content::Ordinary, false},
                                 {"plaintext, unnamed", Content::Plaintext, false},
                                 {"plaintext, named", Content::Plaintext, true}};

// Sets the process-wide switch for one scope. The destructor turns it off even when a failed
// ASSERT returns early, so the next round or test starts from the default.
struct NamedTemporaries {
    explicit NamedTemporaries(bool named) { use_named_temporaries_for_testing(named); }
    ~NamedTemporaries() { use_named_temporaries_for_testing(false); }
};

TEST_F(PrivateFileTest, WritesOwnerOnlyFilesAndLeavesNothingBeside) {
    for (const Writing& writing : kWritings) {
        SCOPED_TRACE(writing.name);
        const NamedTemporaries named(writing.named);
        // Each round starts with an empty folder: the CreateNew cases need their names free, and
        // the exact listing below would count leftovers.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        // The umask may only take bits away; a permissive one must not widen the file.
        const mode_t old_umask = ::umask(0);
        // The old content is longer than its replacement "short", so a writer that overwrote in
        // place without truncating would leave a visible tail. Mode 0666 has to come out as 0600.
        plant(file("old.txt"), "old content that is longer", 0666);
        // 255 bytes is the usual Linux limit for one name. A named temporary therefore cannot
        // consist of this whole name plus a prefix and suffix.
        const std::string long_name(255, 'n');
        const struct {
            std::string name;
            fs::path target;
            std::string content;
            WriteMode mode;
        } cases[] = {
            {"new file", file("new.txt"), "fresh", WriteMode::CreateNew},
            {"replaces and narrows the mode", file("old.txt"), "short", WriteMode::Replace},
            {"replace creates a missing file", file("made.txt"), "made", WriteMode::Replace},
            {"empty content", file("empty.txt"), "", WriteMode::CreateNew},
            {"hidden name", file(".hidden"), "h", WriteMode::CreateNew},
            {"name of the longest length", file(long_name), "long", WriteMode::CreateNew},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto written = write_private_file(c.target, c.content, c.mode, writing.content);
            ASSERT_TRUE(written.has_value()) << written.error().message;
            EXPECT_EQ(read(c.target), c.content);
            EXPECT_EQ(mode_of(c.target), 0600u);
        }
        ::umask(old_umask);
        // The exact listing is what shows that no temporary stayed behind, hidden ones included.
        EXPECT_EQ(names(), (std::set<std::string>{"new.txt", "old.txt", "made.txt", "empty.txt",
                                                  ".hidden", long_name}));

        const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xff};
        ASSERT_TRUE(
            write_private_file(file("bytes.bin"), bytes, WriteMode::CreateNew, writing.content)
                .has_value());
        // The length 4 is given because the content begins with a NUL byte, at which a plain
        // literal would end.
        EXPECT_EQ(read(file("bytes.bin")), std::string("\0\1\2\xff", 4));
    }
}

TEST_F(PrivateFileTest, RefusalsLeaveTheTargetAsItWas) {
    plant(file("taken.txt"), "keep");
    plant(file("pointee.txt"), "pointee");
    fs::create_symlink(file("pointee.txt"), file("link.txt"));
    // An existence check that follows links reports this name as free, since its target is
    // missing. The writer has to look at the link itself to answer ELOOP.
    fs::create_symlink(file("nowhere.txt"), file("dangling.txt"));
    fs::create_directory(file("folder"));
    // Each case names the errno value expected. Appending "" to a path gives it a trailing slash
    // and thus an empty file name, which is refused like "..", with EINVAL.
    const struct {
        std::string name;
        fs::path target;
        WriteMode mode;
        int code;
    } cases[] = {
        {"existing file, create new", file("taken.txt"), WriteMode::CreateNew, EEXIST},
        {"existing folder, create new", file("folder"), WriteMode::CreateNew, EEXIST},
        {"link, create new", file("link.txt"), WriteMode::CreateNew, ELOOP},
        {"link, replace", file("link.txt"), WriteMode::Replace, ELOOP},
        {"dangling link, create new", file("dangling.txt"), WriteMode::CreateNew, ELOOP},
        {"dangling link, replace", file("dangling.txt"), WriteMode::Replace, ELOOP},
        {"folder, replace", file("folder"), WriteMode::Replace, EISDIR},
        {"missing folder", file("missing/x.txt"), WriteMode::CreateNew, ENOENT},
        {"no file name", file("folder") / "", WriteMode::Replace, EINVAL},
        {"parent component", file("folder/.."), WriteMode::Replace, EINVAL},
        {"empty path", fs::path(), WriteMode::CreateNew, EINVAL},
    };
    // Taken once after planting. The 11 cases run for 3 kinds of writing, and after all 33
    // refusals the folder must list the same names.
    const auto before = names();
    for (const Writing& writing : kWritings) {
        const NamedTemporaries named(writing.named);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writing.name) + ": " + c.name);
            auto written = write_private_file(c.target, "new", c.mode, writing.content);
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().code, c.code) << written.error().message;
            EXPECT_FALSE(written.error().message.empty());
        }
    }
    EXPECT_EQ(names(), before);
    EXPECT_EQ(read(file("taken.txt")), "keep");
    EXPECT_EQ(read(file("pointee.txt")), "pointee");
    EXPECT_EQ(fs::read_symlink(file("link.txt")), file("pointee.txt"));
    // This file would have appeared if a write had gone through the dangling link.
    EXPECT_FALSE(fs::exists(file("nowhere.txt")));
    EXPECT_TRUE(fs::is_empty(file("folder")));
}

TEST_F(PrivateFileTest, CreateNewNeverReplacesAWriterThatFinishedFirst) {
    for (const Writing& writing : kWritings) {
        SCOPED_TRACE(writing.name);
        const NamedTemporaries named(writing.named);
        // Removes the previous round's result, or begin would already refuse the name.
        fs::remove(file("race.txt"));
        // Both writers pass the early check; only the no-replace rename (or link) can keep
        // the first one's file.
        auto first =
            PrivateFileWriter::begin(file("race.txt"), WriteMode::CreateNew, writing.content);
        auto second =
            PrivateFileWriter::begin(file("race.txt"), WriteMode::CreateNew, writing.content);
        ASSERT_TRUE(first && second);
        // An unnamed file has no path to compare. Where there are names, two writers for one
        // target in one process must not share one.
        if (!first->temporary_path().empty()) {
            EXPECT_NE(first->temporary_path(), second->temporary_path());
        }
        // The first writer's content is empty and the second's is "2", so reading back "" proves
        // whose file survived.
        ASSERT_TRUE(first->write(std::span<const std::uint8_t>()).has_value());
        ASSERT_TRUE(second->write(std::vector<std::uint8_t>{'2'}).has_value());
        ASSERT_TRUE(first->commit().has_value());
        auto late = second->commit();
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().code, EEXIST);
        EXPECT_EQ(read(file("race.txt")), "");
        // The second writer still holds its temporary after the refused commit, so it has to go
        // before the folder is listed.
        second = std::unexpected(
            FileError{0, "", FileStep::Check});  // releasing the writer removes its file
        EXPECT_EQ(names(), std::set<std::string>{"race.txt"});
    }
}

TEST_F(PrivateFileTest, LinkPlantedWhileWritingIsRefusedAtTheRename) {
    plant(file("pointee.txt"), "pointee");
    {
        // The inner block destroys the writer before the folder is listed, as its temporary is
        // removed then.
        auto writer = PrivateFileWriter::begin(file("target.txt"), WriteMode::Replace);
        ASSERT_TRUE(writer.has_value()) << writer.error().message;
        ASSERT_TRUE(writer->write(std::vector<std::uint8_t>{'x'}).has_value());
        // Planted after begin, whose check found the name free, so the refusal has to come from
        // commit.
        fs::create_symlink(file("pointee.txt"), file("target.txt"));
        auto committed = writer->commit();
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error().code, ELOOP);
    }
    // target.txt is still listed because it is the planted link, which the refused commit leaves
    // in place.
    EXPECT_EQ(names(), (std::set<std::string>{"pointee.txt", "target.txt"}));
    EXPECT_EQ(read(file("pointee.txt")), "pointee");
}

TEST_F(PrivateFileTest, FailingWriteLeavesOldFileAndNoTemporary) {
    plant(file("vault.json"), "old");
    // The kernel refuses writes past the file-size limit with EFBIG once the
    // signal it would otherwise send is ignored.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The signal is ignored before the limit is lowered; by default SIGXFSZ would end the test
    // program at the first oversized write.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = saved;
    // Lowers the soft limit alone. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    capped.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    // 1 MiB against a limit of 4096 bytes: the write must fail part-way, after some of the content
    // may already be in the temporary.
    const std::string big(1 << 20, 'b');
    auto written = write_private_file(file("vault.json"), big, WriteMode::Replace);
    // The limit is restored before the results are judged, so that it does not hit the test
    // program's own output.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, EFBIG);
    // The message joins the name of the failed step and the system's text for the error.
    EXPECT_EQ(written.error().message, "Write temporary file: File too large");
    EXPECT_EQ(read(file("vault.json")), "old");
    EXPECT_EQ(names(), std::set<std::string>{"vault.json"});
}

TEST_F(PrivateFileTest, WriterKilledMidWriteLeavesOnlyAStaleTemporary) {
    plant(file("account.json"), "old account");
    // Two pipes order the processes: the child reports over ready once its data is written, then
    // blocks on hold, to which nobody writes, until it is killed.
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Half the new content is on disk when the child reports and waits to die.
        auto writer = PrivateFileWriter::begin(file("account.json"), WriteMode::Replace);
        // _exit ends the child without running destructors or the test framework's exit code,
        // which belong to the parent.
        if (!writer || !writer->write(std::vector<std::uint8_t>(100'000, 'n'))) ::_exit(1);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        char never;
        (void)::read(hold[0], &never, 1);
        ::_exit(0);
    }
    char got = 0;
    // Blocks until the child has reported, so the kill cannot come before its write.
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only for death by a signal. Had the child left through _exit, the test would not have
    // shown a killed writer.
    ASSERT_TRUE(WIFSIGNALED(status));
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);

    EXPECT_EQ(read(file("account.json")), "old account");
    std::vector<std::string> leftovers;
    for (const auto& name : names())
        if (name != "account.json") leftovers.push_back(name);
    ASSERT_EQ(leftovers.size(), 1u);
    const std::string& stale = leftovers.front();
    // A temporary is named after its target with a leading dot, then the writer's process id, a
    // unique part and .tmp.
    EXPECT_TRUE(stale.starts_with(".account.json." + std::to_string(child) + "."));
    EXPECT_TRUE(stale.ends_with(".tmp"));
    // The full 100,000 bytes are in the temporary: the write had reached the file, and just the
    // commit was missing.
    EXPECT_EQ(fs::file_size(file(stale)), 100'000u);

    // The sweep takes the files no writer holds only: not this process's live one,
    // nor files that merely look alike.
    auto live = PrivateFileWriter::begin(file("other.json"), WriteMode::CreateNew);
    ASSERT_TRUE(live.has_value());
    // Each name breaks the pattern in one way or more: no process id, no unique part, a g where a
    // hex digit belongs, no leading dot. The last three carry the dead child's id, so it is their
    // form that must spare them.
    const std::string look_alikes[] = {
        ".keep.tmp",
        ".x." + std::to_string(child) + ".tmp",
        ".x." + std::to_string(child) + ".00000000-0000-4000-8000-00000000000g.tmp",
        "x." + std::to_string(child) + ".00000000-0000-4000-8000-000000000000.tmp",
    };
    for (const auto& name : look_alikes) plant(file(name), "");
    // Left by an earlier start that had this process's id (as every start has inside a PID
    // namespace): no writer holds it, so it goes too.
    const std::string same_pid =
        ".backup.enc." + std::to_string(::getpid()) + ".00000000-0000-4000-8000-000000000001.tmp";
    plant(file(same_pid), "earlier start");
    // The live writer and the planted same_pid file both carry this process's id, yet one must
    // stay and the other go. The id alone therefore cannot decide; what counts is whether a writer
    // still holds the file.
    auto removed = remove_stale_temporaries(dir_);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    // Two files: the killed child's temporary and the one planted under this process's id.
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(fs::exists(file(stale)));
    EXPECT_FALSE(fs::exists(file(same_pid)));
    EXPECT_TRUE(fs::exists(live->temporary_path()));
    for (const auto& name : look_alikes) EXPECT_TRUE(fs::exists(file(name))) << name;
}

TEST_F(PrivateFileTest, APlaintextWriterKilledMidWriteLeavesNothingAfterTheNextWrite) {
    // The unnamed round shows that nothing is left on disk at all, the named one that the leftover
    // is swept later.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed file");
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        plant(file("export.csv"), "old export");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set after the fork, so it changes the child's copy of the switch and the parent
            // keeps the default.
            use_named_temporaries_for_testing(named);
            auto writer = PrivateFileWriter::begin(file("export.csv"), WriteMode::Replace,
                                                   Content::Plaintext);
            if (!writer || !writer->write(std::vector<std::uint8_t>(100'000, 'p'))) ::_exit(1);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            while (true) ::pause();
        }
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ::close(ready[0]);
        ::close(ready[1]);

        EXPECT_EQ(read(file("export.csv")), "old export");
        // With a name, the folder lists export.csv and the temporary. An unnamed file has no
        // directory entry, and the kernel frees it when its last holder dies.
        EXPECT_EQ(names().size(), named ? 2u : 1u);  // the plaintext, on disk only if named
        // The next write of plaintext into the folder sweeps what the killed one left.
        ASSERT_TRUE(write_private_file(file("other.csv"), "other", WriteMode::CreateNew,
                                       Content::Plaintext));
        // Besides the new file just the old export may remain; the sweep must not need a separate
        // call to remove_stale_temporaries.
        EXPECT_EQ(names(), (std::set<std::string>{"export.csv", "other.csv"}));
    }
}

TEST_F(PrivateFileTest, PrivateFolders) {
    // With the umask cleared, a mode of 0700 can come only from ensure_private_dir itself.
    const mode_t old_umask = ::umask(0);
    auto made = ensure_private_dir(file("a/b/data"));
    // The trailing slash leaves the last path component empty; the folder before it must still be
    // made, with the same mode.
    auto slash = ensure_private_dir(dir_ / "slash" / "");
    ::umask(old_umask);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(mode_of(file("a/b/data")), 0700u);
    ASSERT_TRUE(slash.has_value()) << slash.error().message;
    EXPECT_EQ(mode_of(file("slash")), 0700u);
    // An existing folder is accepted as it is.
    fs::create_directory(file("open"));
    // Set explicitly, so the mode does not depend on the umask of whoever runs the test.
    fs::permissions(file("open"), static_cast<fs::perms>(0755));
    EXPECT_TRUE(ensure_private_dir(file("open")).has_value());
    // The mode must not be narrowed: a folder that was there before keeps the access its owner
    // gave it.
    EXPECT_EQ(mode_of(file("open")), 0755u);

    plant(file("plain"), "x");
    fs::create_directory_symlink(file("open"), file("link"));
    // A link is refused even though it leads to a real folder, and a plain file is told apart from
    // it by ENOTDIR.
    const struct {
        fs::path dir;
        int code;
    } refused[] = {{file("link"), ELOOP}, {file("plain"), ENOTDIR}, {fs::path(), EINVAL}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.dir.string());
        auto result = ensure_private_dir(c.dir);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code) << result.error().message;
    }
}

// The folder flush every durable writer ends with: a folder flushes, and what cannot be
// opened as a folder is a failure the caller sees, never a silent success.
TEST_F(PrivateFileTest, FolderFlushReportsWhatItCouldNotFlush) {
    EXPECT_TRUE(sync_folder(dir_).has_value());
    plant(file("plain"), "x");
    const struct {
        fs::path folder;
        int code;
    } failed[] = {{file("missing"), ENOENT}, {file("plain"), ENOTDIR}};
    for (const auto& c : failed) {
        SCOPED_TRACE(c.folder.string());
        auto result = sync_folder(c.folder);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code) << result.error().message;
        // The step tells a caller that the flush of the folder failed, as opposed to an earlier
        // step such as writing the file.
        EXPECT_EQ(result.error().step, FileStep::SyncFolder);
        EXPECT_TRUE(result.error().message.starts_with("Sync target folder: "));
    }
}

}  // namespace private_file_test
}  // namespace
}  // namespace corvane::common
