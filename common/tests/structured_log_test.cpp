/*
 * Exercises the structured logger from the formatting of a single line to the bytes that reach
 * disk. Formatting cases call json_log_line directly, while others push lines through a
 * DailyLogFile, a BackgroundLogWriter or a whole StructuredLogger and read back what arrived. The
 * daily files take their clock as a lambda, so a test changes the day by assigning a local
 * variable between writes. BackgroundLogWriter hands lines to another thread, so a test has to
 * flush before it inspects the file or the sink.
 */
#include "common/structured_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/testing/temp_dir.hpp"

namespace corvane::common {
namespace {
namespace structured_log_test {

namespace fs = std::filesystem;

constexpr Timestamp kJune1At1430{1'748'788'255, 123'456'789};  // 2025-06-01T14:30:55.123456789Z

// googletest builds a new fixture object for each test, so temp_ is constructed anew every time.
class StructuredLogTest : public ::testing::Test {
protected:
    // A file that cannot be opened reads as an empty string, so comparing with "" does not prove
    // that the file exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // getline strips the newline and also returns a last line that lacks one, so the count says
    // nothing about a missing final newline.
    static std::vector<std::string> lines_of(const fs::path& path) {
        std::vector<std::string> lines;
        std::istringstream in(read(path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    common::testing::TempDir temp_{"log"};
    // Must stay declared after temp_: members are initialised in declaration order and this one
    // reads temp_.
    fs::path dir_ = temp_.path();
};

TEST_F(StructuredLogTest, JsonLineKeepsTheLayoutAndNeverCarriesRawControlBytes) {
    // The second value is itself JSON text. It has to come out as an escaped string, not as a
    // nested object.
    const LogField fields[] = {{"reference", "7f0c1b8e"}, {"diagnostic", R"({"a":1})"}};
    // The nanoseconds 123'456'789 are cut to six digits, .123456. The message leads the fields
    // object, the caller's fields follow in the order given, and the target stands outside it at
    // the end.
    EXPECT_EQ(
        json_log_line({kJune1At1430, LogLevel::Error, "frontend", "Frontend failure", fields}),
        R"({"timestamp":"2025-06-01T14:30:55.123456Z","level":"ERROR","fields":)"
        R"({"message":"Frontend failure","reference":"7f0c1b8e","diagnostic":"{\"a\":1}"},)"
        R"("target":"frontend"})");

    const struct {
        LogLevel level;
        std::string_view name;
    } levels[] = {{LogLevel::Trace, "TRACE"},
                  {LogLevel::Debug, "DEBUG"},
                  {LogLevel::Info, "INFO"},
                  {LogLevel::Warn, "WARN"},
                  {LogLevel::Error, "ERROR"}};
    for (const auto& l : levels) {
        const auto line = json_log_line({{}, l.level, "corvane", "x", {}});
        EXPECT_NE(line.find("\"level\":\"" + std::string(l.name) + "\""), std::string::npos);
    }

    // A newline, an ANSI escape and a broken byte cannot end the line or reach a terminal.
    const std::string line =
        json_log_line({{}, LogLevel::Info, "corvane", "one\ntwo \x1b[31mred\xff", {}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find(R"(one\ntwo \u001b[31mred)"), std::string::npos);
    EXPECT_TRUE(json::parse(line));
}

TEST_F(StructuredLogTest, FiltersBothOutputsAndColoursTheConsole) {
    // Ownership passes from the file to the writer and from the writer to the logger, so
    // afterwards the test can judge the file only by what is on disk.
    auto file = std::make_unique<DailyLogFile>(dir_, "corvane", [] { return kJune1At1430; });
    auto writer = std::make_unique<BackgroundLogWriter>(std::move(file), dropped_lines_note);
    std::ostringstream console;
    // The bare "warn" is the default level and "frontend=info" lowers it for one target. So Info
    // from frontend passes, Info from corvane is dropped and Error from corvane passes. The
    // console is declared before the logger, so it outlives the logger that was given its address.
    StructuredLogger logger(LogFilter::parse("warn,frontend=info").value(), std::move(writer),
                            &console);
    const LogField fields[] = {{"reference", "abc"}};
    logger.write({kJune1At1430, LogLevel::Info, "frontend", "Frontend failure", fields});
    logger.write({kJune1At1430, LogLevel::Info, "corvane", "filtered out", {}});
    logger.write({kJune1At1430, LogLevel::Error, "corvane", "kept", {}});
    // The file is written behind a queue; without the flush the read below could come before the
    // lines are there.
    logger.flush();

    // INFO is padded to the width of ERROR, inside the colour codes, so the columns line up. 32 is
    // ANSI green and 31 is red.
    EXPECT_EQ(console.str(),
              "2025-06-01T14:30:55.123456Z \x1b[32m INFO\x1b[0m frontend: Frontend failure "
              "reference=abc\n"
              "2025-06-01T14:30:55.123456Z \x1b[31mERROR\x1b[0m corvane: kept\n");
    const auto lines = lines_of(dir_ / "corvane.2025-06-01");
    // An assertion rather than an expectation, because the next lines index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"Frontend failure\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"kept\""), std::string::npos);
}

TEST_F(StructuredLogTest, DailyFileTurnsOverAtUtcMidnight) {
    // 2025-06-01T23:59:59.999Z, then a millisecond later the next day.
    Timestamp now{1'748'822'399, 999'000'000};
    // The lambda captures now by reference, so each later assignment to it is what the file sees
    // at its next reading of the clock.
    DailyLogFile file(dir_, "corvane", [&] { return now; });
    file.write_line("late on the first");
    EXPECT_EQ(file.current_path(), dir_ / "corvane.2025-06-01");
    // One second after 1'748'822'399 and an exact multiple of 86'400 (20'241 days), hence the
    // first instant of 2025-06-02 in UTC.
    now = {1'748'822'400, 0};
    file.write_line("early on the second");
    file.write_line("still the second");
    EXPECT_EQ(file.current_path(), dir_ / "corvane.2025-06-02");

    EXPECT_EQ(read(dir_ / "corvane.2025-06-01"), "late on the first\n");
    EXPECT_EQ(read(dir_ / "corvane.2025-06-02"), "early on the second\nstill the second\n");
    for (const char* name : {"corvane.2025-06-01", "corvane.2025-06-02"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0);
        // The mask removes the file type bits that st_mode also holds, leaving the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }

    // A day's file that exists already is appended to, and narrowed to its owner.
    {
        // The temporary stream is closed at the end of this statement, so its text is in the file
        // before the log appends to it.
        std::ofstream(dir_ / "corvane.2025-06-03") << "earlier run\n";
        // Set explicitly so that group and others can read the file whatever the umask; the 0600
        // check below then shows that the mode was changed.
        fs::permissions(dir_ / "corvane.2025-06-03", static_cast<fs::perms>(0644));
    }
    now = {1'748'908'800, 0};
    file.write_line("this run");
    EXPECT_EQ(read(dir_ / "corvane.2025-06-03"), "earlier run\nthis run\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "corvane.2025-06-03").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StructuredLogTest, DailyFileRefusesASymbolicLink) {
    const Timestamp day{1'748'788'255, 0};
    // The link dangles. Creating the day's file through it would bring "elsewhere" into being, so
    // its absence shows that the link was not followed.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "corvane.2025-06-01");
    DailyLogFile file(dir_, "corvane", [&] { return day; });
    file.write_line("never followed");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(StructuredLogTest, DailyFileRefusesALinkAtItsFolderAndNeverWritesThroughAnOldDescriptor) {
    Timestamp now{1'748'822'399, 0};  // 2025-06-01, then the next day
    const fs::path logs = dir_ / "logs";
    fs::create_directories(logs);
    DailyLogFile file(logs, "corvane", [&] { return now; });
    file.write_line("first day");
    // The folder becomes a link to another; the next day's file is not made through it.
    fs::rename(logs, dir_ / "old-logs");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", logs);
    now = {1'748'822'400, 0};
    file.write_line("refused");
    // The descriptor the first day's file had is free again; a file opened now may get
    // it, and a line must never land there.
    const fs::path bystander = dir_ / "bystander.txt";
    std::ofstream(bystander) << "";
    // POSIX gives out the lowest unused descriptor number, so a number closed just before is
    // likely to come back here.
    const int fd = ::open(bystander.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    file.write_line("lost, not misplaced");
    ::close(fd);
    EXPECT_EQ(read(bystander), "");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    // Neither of the two later lines may turn up in the first day's file either.
    EXPECT_EQ(read(dir_ / "old-logs" / "corvane.2025-06-01"), "first day\n");
}

// Holds the writer thread inside its first line until released.
class StalledSink final : public LineSink {
public:
    // Held through a shared_ptr because the sink itself is given away to the writer; the test
    // keeps a second reference. The mutex guards all the other fields.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::vector<std::string> lines;
    };
    explicit StalledSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // The wait gives up the mutex while blocked, so the test can lock it to look at entered and to
    // set released. Once released is set it stays set, so later calls pass straight through. The
    // line is copied into a string because the view need not outlive the call.
    void write_line(std::string_view line) override {
        std::unique_lock lock(shared_->mutex);
        shared_->entered = true;
        shared_->changed.notify_all();
        shared_->changed.wait(lock, [&] { return shared_->released; });
        shared_->lines.emplace_back(line);
    }

private:
    std::shared_ptr<Shared> shared_;
};

TEST_F(StructuredLogTest, FullQueueDropsNewLinesAndCountsThem) {
    constexpr std::size_t kCapacity = 4;
    auto shared = std::make_shared<StalledSink::Shared>();
    // The second argument turns a drop count into the line that reports it, here "dropped 2".
    BackgroundLogWriter writer(
        std::make_unique<StalledSink>(shared),
        [](std::uint64_t dropped) { return "dropped " + std::to_string(dropped); }, kCapacity);

    ASSERT_TRUE(writer.enqueue("first"));
    {
        // The writer has taken "first" off the queue and is stuck writing it.
        std::unique_lock lock(shared->mutex);
        // Without this wait "first" might still occupy one of the four places, and the number of
        // lines accepted below would depend on timing. The predicate also covers a notification
        // sent before the wait began.
        shared->changed.wait(lock, [&] { return shared->entered; });
    }
    // Fills the queue exactly: one line is in the sink's hands and four are waiting, so the next
    // two are refused.
    for (std::size_t i = 0; i < kCapacity; ++i)
        EXPECT_TRUE(writer.enqueue("queued " + std::to_string(i)));
    EXPECT_FALSE(writer.enqueue("dropped a"));
    EXPECT_FALSE(writer.enqueue("dropped b"));
    EXPECT_EQ(writer.dropped(), 2u);

    {
        // The lock must end before the flush, since the writer thread needs this mutex to finish
        // its line.
        std::lock_guard lock(shared->mutex);
        shared->released = true;
    }
    shared->changed.notify_all();
    // Drains the queue so that "after" finds room, and so that the note about the drops comes
    // before it.
    writer.flush();
    ASSERT_TRUE(writer.enqueue("after"));
    writer.flush();

    std::lock_guard lock(shared->mutex);
    const std::vector<std::string> expected = {"first",    "queued 0",  "queued 1", "queued 2",
                                               "queued 3", "dropped 2", "after"};
    EXPECT_EQ(shared->lines, expected);
    // The count is cumulative: reporting the drops does not reset it.
    EXPECT_EQ(writer.dropped(), 2u);
}

TEST_F(StructuredLogTest, DroppedLinesNoteIsAWarningLine) {
    const auto note = json::parse(dropped_lines_note(7));
    ASSERT_TRUE(note);
    // The two searches fix the start and the end of the note but leave the rest of the message
    // wording free. The count is written as a JSON string, "7".
    EXPECT_NE(
        dropped_lines_note(7).find(R"("level":"WARN","fields":{"message":"Log lines dropped)"),
        std::string::npos);
    EXPECT_NE(dropped_lines_note(7).find(R"("dropped":"7"},"target":"log"})"), std::string::npos);
}

}  // namespace structured_log_test
}  // namespace
}  // namespace corvane::common
