// The logging set-up, the log-level, frontend-event and diagnostic-bundle commands
// through the dispatcher, with the home folder in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/structured_log.hpp"
#include "common/testing/temp_dir.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/commands/diagnostics.hpp"
#include "desktop/services/diagnostic_bundle.hpp"
#include "desktop/services/logging.hpp"
#include "desktop/state/frontend_event_window.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/files.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace diagnostics_test {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

// A ZIP entry as the bundle test reads it back.
struct Entry {
    std::string name;
    std::string content;
    zip_uint16_t method;
    // The host system that the entry's attributes are meant for; it decides how `attributes` is to
    // be read.
    zip_uint8_t system;
    // For entries marked as Unix, the upper 16 bits hold the file mode.
    zip_uint32_t attributes;
    time_t mtime;
};

std::vector<Entry> read_archive(const fs::path& path) {
    int error = 0;
    // ZIP_CHECKCONS makes libzip run extra consistency checks on opening, so an archive with
    // contradictory headers fails here. The caller then gets an empty list along with the recorded
    // failure.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(archive, nullptr) << "libzip error " << error;
    std::vector<Entry> entries;
    if (archive == nullptr) return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        // The name is copied into a string because libzip's pointer is valid only while the
        // archive is open. The two zeros are placeholders that the next call fills in.
        Entry entry{stat.name, "", stat.comp_method, 0, 0, stat.mtime};
        zip_file_get_external_attributes(archive, index, 0, &entry.system, &entry.attributes);
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        char buffer[4096];
        // zip_fread answers 0 at the end and a negative number on an error, and both end the loop.
        // Appending by count keeps any zero bytes in the content.
        for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof(buffer))) > 0;)
            entry.content.append(buffer, static_cast<std::size_t>(n));
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    // Closes the archive without writing anything back; it was opened only to be read.
    zip_discard(archive);
    return entries;
}

// Points the program's home at a folder inside the harness's temporary one, so that the commands
// under test read and write there. Tests reach the same files directly through `home_`.
class DiagnosticsCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        // The base set-up runs first because `home_` is built from its `dir_`.
        CommandHarness::SetUp();
        home_ = dir_ / "home" / ".corvane";
        fs::create_directories(home_);
        set_corvane_home_for_testing(home_);
    }
    void TearDown() override {
        // The override is set through a free function and would outlast the fixture, so it is
        // cleared before the base class tears down.
        set_corvane_home_for_testing(std::nullopt);
        CommandHarness::TearDown();
    }
    std::string string_answer(const testing::Result& result) {
        EXPECT_TRUE(result.ok()) << result.json;
        // Answers an empty string for a failed command or one whose answer is no string, so that a
        // test can go on to its next check.
        return result.ok() && result.value().is_string() ? result.value().get<std::string>() : "";
    }

    fs::path home_;
};

TEST_F(DiagnosticsCommands, StoredLevelIsReadTrimmedAndWrittenNormalised) {
    EXPECT_EQ(string_answer(run("get_log_level")), "info");  // nothing stored

    // The level is surrounded by ASCII spaces and an ideographic space, U+3000; all are trimmed,
    // and the rest is stored in lower case with no newline.
    ASSERT_TRUE(run("set_log_level", R"({"level":"  DEBUG \u3000"})").ok());
    EXPECT_EQ(read_file(home_ / "log_level.txt"), "debug");
    EXPECT_EQ(mode_of(home_ / "log_level.txt"), 0600u);
    EXPECT_EQ(string_answer(run("get_log_level")), "debug");
    ASSERT_TRUE(run("set_log_level", R"({"level":"off"})").ok());
    EXPECT_EQ(read_file(home_ / "log_level.txt"), "off");

    // Refused as received, and the stored level stays.
    expect_error(run("set_log_level", R"({"level":" verbose"})"), "internal",
                 "无效的日志级别:  verbose");
    EXPECT_EQ(read_file(home_ / "log_level.txt"), "off");

    // A file edited by hand is answered as it is, trimmed; no check of its content.
    const struct {
        // Unlike the value given to set_log_level, this text bypasses the command, which is how an
        // unknown word or a blank line can get into the file.
        std::string_view stored;
        std::string_view answer;
    } stored[] = {{"trace\n", "trace"}, {"  \n\t", ""}, {"loud", "loud"}};
    for (const auto& s : stored) {
        write_file(home_ / "log_level.txt", s.stored);
        EXPECT_EQ(string_answer(run("get_log_level")), s.answer) << s.stored;
    }
    // These bytes are not valid UTF-8 and read as if nothing were stored, hence the default
    // "info". A file of white space differs: it answers an empty string.
    write_file(home_ / "log_level.txt", "\xff\xfe");
    EXPECT_EQ(string_answer(run("get_log_level")), "info");
}

TEST_F(DiagnosticsCommands, AStoreThatCannotBeWrittenSaysWhy) {
    fs::remove_all(home_);  // the store never creates the home folder
    const auto result = run("set_log_level", R"({"level":"warn"})");
    expect_error(result, "internal", "保存日志级别失败: No such file or directory");
    // The failed write must not have created the folder as a side effect.
    EXPECT_FALSE(fs::exists(home_));
}

// The candidates are tried in the order of the arguments, with Info as the last resort. A blank,
// missing or unparsable candidate passes the choice on to the next.
TEST(LoggingSetUp, TheFirstCandidateThatParsesDecides) {
    using L = common::LogLevel;
    const std::optional<std::string> none;
    // In the second row "debug" wins over two later "error" values. In the fourth "corvane=loud"
    // does not parse and the next is missing, so the stored "debug" decides. The trace row has no
    // `disabled` level because none lies below it.
    const struct {
        const char* corvane_log;
        const char* spdlog_level;
        std::optional<std::string> stored;
        L enabled;                  // logged at this level
        std::optional<L> disabled;  // and not at this one
    } cases[] = {
        {nullptr, nullptr, none, L::Info, L::Debug},
        {"debug", "error", std::string("error"), L::Debug, L::Trace},
        {"   ", "warn", none, L::Warn, L::Info},
        {"corvane=loud", nullptr, std::string("debug"), L::Debug, L::Trace},
        {nullptr, "frontend=bad", std::string("trace"), L::Trace, std::nullopt},
        {nullptr, nullptr, std::string(""), L::Info, L::Debug},
        {nullptr, nullptr, std::string("error"), L::Error, L::Warn},
    };
    for (const auto& c : cases) {
        // Each row is checked from both sides: the chosen level is logged and the one just below
        // it is not. Testing only the first would let a filter pass that logs too much.
        const auto filter = choose_log_filter(c.corvane_log, c.spdlog_level, c.stored);
        EXPECT_TRUE(filter.enabled(c.enabled, "corvane"))
            << (c.corvane_log ? c.corvane_log : "-") << " "
            << (c.spdlog_level ? c.spdlog_level : "-");
        if (c.disabled) {
            EXPECT_FALSE(filter.enabled(*c.disabled, "corvane"))
                << (c.corvane_log ? c.corvane_log : "-");
        }
    }
    // "off" stored: nothing is logged.
    EXPECT_FALSE(
        choose_log_filter(nullptr, nullptr, std::string("off")).enabled(L::Error, "crash"));
}

TEST(LoggingSetUp, PruningKeepsAFortnightOfLogFilesAndTouchesNothingElse) {
    const common::testing::TempDir temp("prune");
    const fs::path& logs = temp.path();
    fs::create_directories(logs / "a-folder");
    const common::Timestamp now{1'750'000'000, 0};
    // The oldest modification time that is still kept. The first two rows sit on either side of
    // it: a file of exactly this time stays, one a second older goes.
    const std::int64_t fortnight = now.seconds - kLogRetentionSeconds;
    const struct {
        std::string_view name;
        std::int64_t mtime;
        bool kept;
    } files[] = {
        {"corvane.2025-06-01", fortnight, true},
        {"corvane.2025-05-31", fortnight - 1, false},
        {"corvane.2025-05-01", fortnight - 86'400, false},
        {"corvane.2025-06-14", now.seconds - 60, true},
        // Not the program's names: never deleted, however old.
        {"notes.txt", fortnight - 86'400, true},
        {"corvane.2025-05-01.bak", fortnight - 86'400, true},
        {"corvane.old", fortnight - 86'400, true},
    };
    // The times are set after writing, since writing a file would otherwise leave it with the
    // present time.
    for (const auto& f : files) {
        write_file(logs / f.name, "x");
        set_mtime(logs / f.name, f.mtime);
    }
    set_mtime(logs / "a-folder", fortnight - 86'400);
    // An old link with a log's name: the link stays, and what it points at too.
    fs::create_symlink(logs / "notes.txt", logs / "corvane.2025-04-01");
    set_mtime(logs / "corvane.2025-04-01", fortnight - 86'400);
    prune_old_logs(logs, now);
    for (const auto& f : files) EXPECT_EQ(fs::exists(logs / f.name), f.kept) << f.name;
    EXPECT_TRUE(fs::exists(logs / "a-folder"));  // a folder is not deleted as a file
    EXPECT_TRUE(fs::is_symlink(logs / "corvane.2025-04-01"));
    prune_old_logs(logs / "missing", now);  // nothing to list: no failure
}

// The child's verdict as its exit status: 0 when every check held.
int second_set_up_child() {
    // The folder is removed when this function returns, which happens before the caller's _Exit;
    // _Exit itself runs no destructors.
    const common::testing::TempDir temp("tracing");
    const fs::path& root = temp.path();
    fs::create_directories(root / ".corvane");
    // Home and variable must be set before init_tracing(), which takes the log folder and the
    // filter from them.
    set_corvane_home_for_testing(root / ".corvane");
    ::setenv("CORVANE_LOG", "warn", 1);
    init_tracing(common::SystemClock());
    common::log_warn("first set-up");
    ::setenv("CORVANE_LOG", "trace", 1);
    // The second set-up is given another home and a more talkative filter, so if it took effect
    // either would show: a folder named "other" or the info line in the log.
    set_corvane_home_for_testing(root / "other");
    init_tracing(common::SystemClock());
    common::log_info("not logged: the first filter stays");
    common::log_error("still the first file");
    // Lines may still be waiting to be written, so they are flushed before the files are read.
    common::flush_log();

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root / ".corvane" / "logs"))
        files.push_back(entry.path());
    // Each check has its own exit code from 2 to 7, so the status that the parent reports tells
    // which one failed.
    if (files.size() != 1 || !files[0].filename().string().starts_with("corvane.")) return 2;
    if (mode_of(root / ".corvane" / "logs") != 0700 || mode_of(files[0]) != 0600) return 3;
    const std::string content = read_file(files[0]);
    // The fragment includes the order of the JSON members and the closing brace, so a change in
    // the layout fails here as well as a lost line.
    if (content.find(R"("level":"WARN","fields":{"message":"first set-up"},"target":"corvane"})") ==
        std::string::npos)
        return 4;
    if (content.find("still the first file") == std::string::npos) return 5;
    if (content.find("not logged") != std::string::npos) return 6;
    if (fs::exists(root / "other")) return 7;
    return 0;
}

TEST(LoggingSetUp, ASecondSetUpLeavesTheFirstInPlace) {
    // In a child, so that this process keeps its own logging.
    EXPECT_EXIT(std::_Exit(second_set_up_child()), ::testing::ExitedWithCode(0), "");
}

commands::FrontendEvent valid_event() {
    return {common::Uuid::parse("7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f").value(),
            "uncaught",
            "TypeError",
            "vault",
            {{12, 34}}};
}

TEST(FrontendEventWindow, FortyAMinuteThenOneForEachThatAgesOut) {
    // The clock moves only when the test advances it, so the minute passes without waiting and the
    // limits can be hit to the millisecond.
    const auto clock = std::make_shared<common::FakeClock>(common::Timestamp{3'600'000, 0});
    FrontendEventWindow window(kFrontendEventsPerMinute, clock);
    common::LogCapture capture;
    // The events are accepted at 0, 0.1 and so on up to 3.9 s, and the clock stands at 4.0 s after
    // the loop.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(commands::admit_frontend_event(window, valid_event())) << i;
        clock->advance(std::chrono::milliseconds(100));
    }
    auto refused = commands::admit_frontend_event(window, valid_event());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), AppErrorCode::RateLimited);
    EXPECT_EQ(refused.error().message(), "Diagnostic rate limit");
    EXPECT_EQ(capture.records().size(), 40u);  // nothing logged for a refused event

    // The first was accepted 4 s ago; 59.999 s after it, still refused.
    clock->advance(std::chrono::milliseconds(59'999) - std::chrono::milliseconds(4'000));
    // The clock is now at 4,000 + 55,999 = 59,999 ms, one millisecond before the first event
    // leaves the window.
    EXPECT_FALSE(commands::admit_frontend_event(window, valid_event()));
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(commands::admit_frontend_event(window, valid_event()));
    // At 60.000 s only the event of 0 s has aged out, and its place was just taken. The next
    // becomes free at 60.1 s, when the event of 0.1 s leaves.
    EXPECT_FALSE(commands::admit_frontend_event(window, valid_event()));

    // Invalid events are refused before the limit and never count toward it.
    auto bad = valid_event();
    // The capital letter makes the surface invalid. The window is full at this point, so
    // InvalidInput rather than RateLimited shows that validity is checked first.
    bad.surface = "Vault";
    const auto invalid = commands::admit_frontend_event(window, bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code(), AppErrorCode::InvalidInput);
}

TEST_F(DiagnosticsCommands, FrontendEventsAreCheckedStrictlyAndLoggedWithoutFreeText) {
    const std::string frames8 =
        R"([{"line":1,"column":1},{"line":2,"column":2},{"line":3,"column":3},)"
        R"({"line":4,"column":4},{"line":5,"column":5},{"line":6,"column":6},)"
        R"({"line":7,"column":7},{"line":8,"column":99999999}])";
    // The id is in upper case here while the expected answer is in lower case, so each accepted
    // event also checks that the id is normalised.
    const auto event = [](std::string_view fields) {
        return std::string(R"({"event":{"id":"7F0C1B8E-1D2A-4C3B-9E8F-0A1B2C3D4E5F",)") +
               std::string(fields) + "}}";
    };
    // The rows separate two layers. "args" rows have the wrong shape, such as an unknown, repeated
    // or missing member or a negative number; "invalid" rows are well formed but hold values the
    // command does not accept.
    const struct {
        std::string body;
        std::string_view outcome;  // "ok", "invalid" (the command's error) or "args"
    } cases[] = {
        {event(R"("category":"render","kind":"Error","surface":"settings","frames":)" + frames8),
         "ok"},
        {event(R"("category":"render","kind":"Error","surface":"Vault","frames":[])"), "invalid"},
        {event(R"("category":"crash","kind":"Error","surface":"vault","frames":[])"), "invalid"},
        {event(R"("category":"handled","kind":"error","surface":"vault","frames":[])"), "invalid"},
        {event(R"("category":"handled","kind":"Error","surface":"vault","frames":[)" +
               frames8.substr(1, frames8.size() - 2) + R"(,{"line":9,"column":9}])"),
         "invalid"},
        {event(R"("category":"handled","kind":"Error","surface":"vault","frames":)"
               R"([{"line":100000000,"column":0}])"),
         "invalid"},
        // Argument errors, before the command runs.
        {event(R"("category":"handled","kind":"Error","surface":"vault","frames":[],)"
               R"("message":"the user's note")"),
         "args"},
        {event(R"("category":"handled","kind":"Error","surface":"vault","frames":)"
               R"([{"line":1,"column":2,"source":"x"}])"),
         "args"},
        {event(R"("category":"handled","category":"render","kind":"Error","surface":"vault",)"
               R"("frames":[])"),
         "args"},
        {event(R"("category":"handled","kind":"Error","surface":"vault")"), "args"},
        {event(R"("category":"handled","kind":"Error","surface":"vault","frames":)"
               R"([{"line":-1,"column":2}])"),
         "args"},
        {R"({"event":{"id":"not-a-uuid","category":"handled","kind":"Error","surface":"vault",)"
         R"("frames":[]}})",
         "args"},
        // The positional form of both records.
        {R"({"event":["7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","handled","RangeError","vault",)"
         R"([[3,4]]]})",
         "ok"},
    };
    // A refused event is never logged as an event; only the command's refusal is, and
    // without any of the event's own text.
    const auto expect_only_the_refusal_logged = [](const common::LogCapture& capture,
                                                   const std::string& body) {
        for (const common::LogRecord& record : capture.records()) {
            // The target tells the two kinds of record apart: an accepted event is logged under
            // "frontend", so that target must not appear after a refusal.
            EXPECT_NE(record.target, "frontend") << body;
            EXPECT_TRUE(record.message.starts_with("Command record_frontend_event failed"))
                << record.message;
            EXPECT_EQ(record.message.find("the user's note"), std::string::npos);
        }
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the count of records to what this one command logged.
        common::LogCapture capture;
        const auto result = run("record_frontend_event", c.body);
        if (c.outcome == "ok") {
            EXPECT_EQ(string_answer(result), "7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f") << c.body;
            const auto records = capture.records();
            // Asserted before the indexing below, which would read past the end of an empty list.
            ASSERT_EQ(records.size(), 1u) << c.body;
            EXPECT_EQ(records[0].level, common::LogLevel::Error);
            EXPECT_EQ(records[0].target, "frontend");
            EXPECT_EQ(records[0].message, "Frontend failure");
            ASSERT_EQ(records[0].fields.size(), 2u);
            EXPECT_EQ(records[0].fields[0].first, "reference");
            EXPECT_EQ(records[0].fields[0].second, "7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f");
            EXPECT_EQ(records[0].fields[1].first, "diagnostic");
        } else if (c.outcome == "invalid") {
            expect_error(result, "invalid_input", "Invalid diagnostic event");
            expect_only_the_refusal_logged(capture, c.body);
        } else {
            ASSERT_FALSE(result.ok()) << c.body;
            // Argument errors arrive as a bare JSON string, whereas the command's own errors are
            // objects with a code and a message.
            EXPECT_TRUE(result.value().is_string()) << result.json;  // the framework's own text
            expect_only_the_refusal_logged(capture, c.body);
        }
    }

    common::LogCapture capture;
    ASSERT_TRUE(run("record_frontend_event", cases[12].body).ok());
    EXPECT_EQ(capture.records().at(0).fields.at(1).second,
              R"({"id":"7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","category":"handled",)"
              R"("kind":"RangeError","surface":"vault","frames":[{"line":3,"column":4}]})");
}

TEST_F(DiagnosticsCommands, BundleHoldsSystemFactsRecentLogsAndEveryCrashReport) {
    // File ages are set relative to the harness's clock rather than to fixed dates.
    const std::int64_t now = clock_->now().seconds;
    fs::create_directories(home_ / "logs");
    fs::create_directories(home_ / "crashes" / "a-folder");
    // The names only matter for their form; the times decide the window.
    write_file(home_ / "logs" / "corvane.2025-06-14", "today's lines\n");
    write_file(home_ / "logs" / "corvane.2025-06-06", "old lines\n");
    // Eight days old and expected to be left out; the file set to six days below is expected in
    // the bundle.
    set_mtime(home_ / "logs" / "corvane.2025-06-06", now - 8 * 86'400);
    write_file(home_ / "logs" / "corvane.2025-06-08", "recent lines\n");
    set_mtime(home_ / "logs" / "corvane.2025-06-08", now - 6 * 86'400);
    write_file(home_ / "crashes" / "2020-01-01_000000.log", "# Corvane Desktop Crash\n");
    // The first second of 2020. The report is expected in the bundle all the same, because the age
    // limit applies to logs and not to crash reports.
    set_mtime(home_ / "crashes" / "2020-01-01_000000.log", 1'577'836'800);
    // Not the program's own: a link, files of other names, a folder with a report's name.
    fs::create_symlink(home_ / "logs" / "corvane.2025-06-14",
                       home_ / "logs" / "corvane.2025-06-13");
    write_file(home_ / "logs" / "bank-letter.txt", "Dear customer");
    // The byte 0xFF makes this name invalid UTF-8 as well as unlike a report's.
    write_file(home_ / "crashes" / "name-\xff.log", "odd name");
    fs::create_directories(home_ / "crashes" / "2020-01-02_000000.log");

    const std::string path = string_answer(run("export_diagnostic_bundle"));
    ASSERT_FALSE(path.empty());
    const fs::path bundle(path);
    EXPECT_EQ(bundle.parent_path(), home_);
    const std::string name = bundle.filename().string();
    // diagnostic_YYYYMMDD_HHMMSS_<uuid>.zip
    ASSERT_EQ(name.size(), std::string("diagnostic_20250601_143055_").size() + 36 + 4) << name;
    EXPECT_TRUE(name.starts_with("diagnostic_") && name.ends_with(".zip")) << name;
    // The prefix "diagnostic_20250601_143055_" is 27 characters long, so the 36 of the UUID start
    // at index 27. The length asserted above keeps substr within the name.
    EXPECT_TRUE(common::Uuid::parse(name.substr(27, 36))) << name;
    EXPECT_EQ(mode_of(bundle), 0600u);
    // Only the bundle is left in the home folder: no temporary file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"crashes", name, "logs"}));

    const auto entries = read_archive(bundle);
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "system_info.txt");
    std::vector<std::string> info_lines;
    {
        std::istringstream in(entries[0].content);
        for (std::string line; std::getline(in, line);) info_lines.push_back(line);
    }
    // Asserted because the lines are indexed below. getline gives the same four lines with or
    // without a final newline, which is why the last newline has its own check.
    ASSERT_EQ(info_lines.size(), 4u) << entries[0].content;
    EXPECT_EQ(info_lines[0], "app_version: 0.1.0");
    EXPECT_TRUE(info_lines[1].starts_with("os: linux ")) << info_lines[1];
    EXPECT_TRUE(info_lines[2].starts_with("time: 20")) << info_lines[2];
    EXPECT_TRUE(info_lines[3].ends_with(": n/a")) << info_lines[3];
    EXPECT_TRUE(entries[0].content.ends_with("\n"));

    std::set<std::string> logs, crashes;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.name.starts_with("logs/")) {
            // Once a crash report has been seen no log may follow, so this fails on any mixing of
            // the two groups.
            EXPECT_TRUE(crashes.empty()) << "logs come before crash reports";
            logs.insert(e.name);
        } else {
            EXPECT_TRUE(e.name.starts_with("crashes/")) << e.name;
            crashes.insert(e.name);
        }
    }
    // Comparing whole sets also proves the absences: the old log, the link, the letter, the oddly
    // named file and the folder must not be there.
    EXPECT_EQ(logs, (std::set<std::string>{"logs/corvane.2025-06-14", "logs/corvane.2025-06-08"}));
    EXPECT_EQ(crashes, (std::set<std::string>{"crashes/2020-01-01_000000.log"}));

    tm epoch{};
    // tm_year counts from 1900, so 80 is 1980, the first year a ZIP time can express; the month
    // stays 0, January.
    epoch.tm_year = 80;
    epoch.tm_mday = 1;
    // ZIP times carry no zone and are read as local time, so mktime is used, and -1 lets it work
    // out daylight saving by itself.
    epoch.tm_isdst = -1;
    const time_t zip_epoch = std::mktime(&epoch);
    for (const Entry& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        EXPECT_EQ(e.system, ZIP_OPSYS_UNIX) << e.name;
        // The mode is in the upper half: a regular file with 0600 is octal 100600, or 0x8180,
        // after the shift.
        EXPECT_EQ(e.attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0600)) << e.name;
        // Entries carry this fixed time and not that of the file they came from.
        EXPECT_EQ(e.mtime, zip_epoch) << e.name;
        if (e.name == "logs/corvane.2025-06-14") {
            EXPECT_EQ(e.content, "today's lines\n");
        }
    }
}

TEST_F(DiagnosticsCommands, BundleWithoutFoldersHoldsTheSystemFactsAlone) {
    // SetUp() creates only the home folder, so both the logs and the crashes folder are absent,
    // which must not count as a failure.
    const std::string path = string_answer(run("export_diagnostic_bundle"));
    const auto entries = read_archive(path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "system_info.txt");
}

TEST_F(DiagnosticsCommands, AnUnreadableLogFailsTheWholeBundle) {
    // Permission bits do not stop root from reading, so the expected failure could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    fs::create_directories(home_ / "logs");
    write_file(home_ / "logs" / "corvane.2025-06-14", "lines\n");
    fs::permissions(home_ / "logs" / "corvane.2025-06-14", fs::perms::none);
    expect_error(run("export_diagnostic_bundle"), "internal", "导出诊断包失败: Permission denied");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"logs"});  // no bundle, no temporary file
}

// Exports a bundle in a child that the kernel kills (SIGXFSZ) once its file passes 4 KiB.
void export_killed_part_way(const fs::path& home, bool named, const common::Clock& clock) {
    // The limits and the signal setting below apply to the whole process, so they are made in a
    // child and the test's own process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        common::use_named_temporaries_for_testing(named);
        // SIGXFSZ ends a process with a core dump by default; a limit of zero keeps a core file
        // from being written.
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
        // The present limits are read first so that only the soft one is lowered and the hard one
        // is passed back unchanged.
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)export_diagnostic_bundle(home, "0.1.0", clock);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the export really was cut off. A child that ended by itself would mean that the
    // archive stayed within the limit and the test showed nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
}

int start_up_child(const common::Clock& clock) {
    // Stands for the next start of the program, whose logging set-up is what has to clear the
    // partial bundle away.
    init_tracing(clock);
    return 0;
}

TEST_F(DiagnosticsCommands, ABundleKilledPartWayLeavesNothingAfterTheNextStartOrBundle) {
    fs::create_directories(home_ / "logs");
    // Random bytes do not compress: the archive passes 4 KiB.
    std::string noise(64 * 1024, '\0');
    // A fixed seed gives the same bytes in each run. 64 KiB of them is sixteen times the limit,
    // which leaves a wide margin for the cut.
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    write_file(home_ / "logs" / "corvane.2025-06-14", noise);

    // A file without a name disappears with the process that held it open, so nothing needs
    // clearing up afterwards.
    export_killed_part_way(home_, /*named=*/false, *clock_);
    EXPECT_EQ(testing::names_in(home_), std::vector<std::string>{"logs"});

    // Where no unnamed file can be made, the partial bundle stays until the next start or
    // the next bundle.
    const auto stale = [&] {
        // Exactly one partial file is required, so the removal checked afterwards has something to
        // remove.
        const auto names = testing::names_in(home_);
        return std::count_if(names.begin(), names.end(), [](const std::string& name) {
                   return name.starts_with(".diagnostic_") && name.ends_with(".tmp");
               }) == 1;
    };
    export_killed_part_way(home_, /*named=*/true, *clock_);
    ASSERT_TRUE(stale()) << ::testing::PrintToString(testing::names_in(home_));
    // Run in a child because init_tracing() sets up logging for a whole process.
    EXPECT_EXIT(std::_Exit(start_up_child(*clock_)), ::testing::ExitedWithCode(0), "");
    // The partial file is gone, and the start-up has added the crashes folder, which is why that
    // name is expected from here on.
    EXPECT_EQ(testing::names_in(home_), (std::vector<std::string>{"crashes", "logs"}));

    // The second way to clear up: a new partial file is left, and this time the next export has to
    // remove it while adding its own bundle.
    export_killed_part_way(home_, /*named=*/true, *clock_);
    ASSERT_TRUE(stale());
    const std::string path = string_answer(run("export_diagnostic_bundle"));
    EXPECT_EQ(testing::names_in(home_),
              (std::vector<std::string>{"crashes", fs::path(path).filename().string(), "logs"}));
}

// The log of a session that saw secrets, and the bundle made of it.
class BundleSecrets : public DiagnosticsCommands {
protected:
    void SetUp() override {
        DiagnosticsCommands::SetUp();
        // Keys and database are in place before the unlock, and `account_` supplies both the key
        // material and the opened session, so the two belong together.
        state_->session()->set_v1_keys(account_.material);
        state_->session()->set_db(
            core::testing::create_database(dir_ / "vault.db", key_, state_->session()->clock()));
        ASSERT_TRUE(state_->session()->unlock_with_session(account_.opened()));
    }

    core::testing::TestAccount account_;
    crypto::DatabaseKey key_ = core::testing::raw_key(23);
};

TEST_F(BundleSecrets, APlantedSecretIsNowhereInTheBundle) {
    constexpr std::string_view kPassword = "Planted-Password-9f3k";
    constexpr std::string_view kToken = "planted-token-71c0d2";
    // Every event at every level goes to this test's logs folder from here on.
    fs::create_directories(home_ / "logs");
    // The filter "trace" lets every level through, so a secret logged even at the lowest level
    // would reach the file.
    auto logger = std::make_shared<common::StructuredLogger>(
        common::LogFilter::parse("trace").value(),
        std::make_unique<common::BackgroundLogWriter>(
            std::make_unique<common::DailyLogFile>(home_ / "logs", "corvane"),
            common::dropped_lines_note),
        nullptr);
    // Stops the test if the sink is refused, since the commands below would then log elsewhere and
    // their absence from the bundle would mean nothing.
    ASSERT_TRUE(common::install_log_sink(logger)) << "another test installed the log sink";

    auto item = core::testing::login("Bank", "https://example.com", clock_->now());
    // Replaces the second field of the ready-made login with one that holds the planted password;
    // the search at the end looks for exactly this text.
    item.sections[0].fields[1] = vault::Field::password("password", "Password", kPassword);
    ASSERT_TRUE(
        run("save_item", "{\"item\":" + std::string(vault::serialize(item).view()) + "}").ok());
    ASSERT_TRUE(run("get_item", "{\"id\":\"" + item.id.to_string() + "\"}").ok());
    ASSERT_TRUE(run("search_items", R"({"query":"Bank"})").ok());
    ASSERT_TRUE(
        run("set_setting", "{\"key\":\"cloud_token\",\"value\":\"" + std::string(kToken) + "\"}")
            .ok());
    ASSERT_TRUE(run("get_setting", R"({"key":"cloud_token"})").ok());
    (void)run("set_setting", R"({"key":"x"})");  // an argument error is logged too
    ASSERT_TRUE(run("record_frontend_event",
                    R"({"event":{"id":"7f0c1b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","category":)"
                    R"("handled","kind":"Error","surface":"vault","frames":[]}})")
                    .ok());
    write_file(home_ / "crashes.txt", "");
    // The writer works in the background, so its lines are forced to the file before the bundle
    // copies it.
    logger->flush();

    const std::string path = string_answer(run("export_diagnostic_bundle"));
    // The raw bytes cover what lies outside the entries' contents, such as headers. The contents
    // are compressed, so a secret there would not show as plain text and is sought in the unpacked
    // entries instead.
    const std::string raw = read_file(path);
    ASSERT_FALSE(raw.empty());
    const auto entries = read_archive(path);
    bool logged = false;
    for (const Entry& e : entries) {
        for (const std::string_view secret : {kPassword, kToken}) {
            EXPECT_EQ(e.content.find(secret), std::string::npos) << secret << " in " << e.name;
            EXPECT_EQ(e.name.find(secret), std::string::npos) << secret;
        }
        if (e.name.starts_with("logs/") && e.content.find("Frontend failure") != std::string::npos)
            logged = true;
    }
    // Without this the search could succeed merely because no log was bundled; the line of the
    // event recorded above shows that the right log was there.
    EXPECT_TRUE(logged) << "the session's log went into the bundle";
    for (const std::string_view secret : {kPassword, kToken})
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
}

}  // namespace diagnostics_test
}  // namespace
}  // namespace corvane::desktop
