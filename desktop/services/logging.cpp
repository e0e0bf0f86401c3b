#include "desktop/services/logging.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/log.hpp"
#include "common/log_writer.hpp"
#include "common/private_file.hpp"
#include "common/structured_log.hpp"
#include "common/utf8.hpp"
#include "desktop/services/crash_reports.hpp"
#include "desktop/services/program_folder.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop {

namespace {

namespace fs = std::filesystem;

std::mutex home_mutex;
std::optional<fs::path> home_override;

fs::path user_home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return ".";
}

const fs::path& resolved_home() {
    static const fs::path home = [] {
        fs::path folder = user_home() / ".corvane";
        std::error_code ignored;  // the set-up goes on without the folder
        fs::create_directories(folder.parent_path(), ignored);
        // Made private when missing or a folder; a link placed there is used as it is, but
        // what it points at never has its mode changed.
        (void)ProgramFolder::open(folder, /*create=*/true);
        return folder;
    }();
    return home;
}

// The set-up of the first init_tracing, kept for the life of the process.
std::once_flag tracing_once;

}  // namespace

fs::path corvane_home() {
    {
        std::lock_guard lock(home_mutex);
        if (home_override) return *home_override;
    }
    return resolved_home();
}

void set_corvane_home_for_testing(std::optional<fs::path> home) {
    std::lock_guard lock(home_mutex);
    home_override = std::move(home);
}

fs::path logs_dir() {
    fs::path logs = corvane_home() / "logs";
    // Ignored: the file output then loses its lines, and the pruning at start-up tells of
    // a refused folder.
    (void)ProgramFolder::open(logs, /*create=*/true);
    return logs;
}

void prune_old_logs(const fs::path& logs, common::Timestamp now) {
    auto folder = ProgramFolder::open(logs, /*create=*/false);
    if (!folder) {
        if (is_refusal(folder.error())) log_refused_folder(logs, folder.error());
        return;
    }
    auto files = folder->own_files(is_log_file_name);
    if (!files) return;
    const std::int64_t cutoff = now.seconds - kLogRetentionSeconds;
    for (const ProgramFolder::File& file : *files) {
        // Strictly before the cut-off: a file exactly 14 days old stays.
        const bool older = file.modified.tv_sec < cutoff ||
                           (file.modified.tv_sec == cutoff && file.modified.tv_nsec < now.nanos);
        if (older) (void)::unlinkat(folder->fd(), file.name.c_str(), 0);  // may be gone already
    }
}

std::expected<void, std::string> persist_log_level(std::string_view level) {
    auto written = common::write_private_file(corvane_home() / kLogLevelFile, level,
                                              common::WriteMode::Replace);
    if (!written) return std::unexpected(std::generic_category().message(written.error().code));
    return {};
}

std::optional<std::string> load_persisted_log_level() {
    std::ifstream in(corvane_home() / kLogLevelFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !common::is_valid_utf8(text)) return std::nullopt;
    return std::string(vault::trim_white_space(text));
}

common::LogFilter choose_log_filter(const char* corvane_log, const char* spdlog_level,
                                    const std::optional<std::string>& stored) {
    const std::optional<std::string> candidates[] = {
        corvane_log != nullptr ? std::optional<std::string>(corvane_log) : std::nullopt,
        spdlog_level != nullptr ? std::optional<std::string>(spdlog_level) : std::nullopt,
        stored,
    };
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        const std::string_view text = vault::trim_white_space(*candidate);
        if (text.empty()) continue;
        // One that does not parse is passed over without a word.
        if (auto filter = common::LogFilter::parse(text)) return std::move(*filter);
    }
    return common::LogFilter::parse("info").value();
}

void init_tracing(const common::Clock& clock) {
    std::call_once(tracing_once, [&clock] {
        const fs::path logs = logs_dir();
        common::LogFilter filter = choose_log_filter(
            std::getenv("CORVANE_LOG"), std::getenv("SPDLOG_LEVEL"), load_persisted_log_level());
        const bool crash_line = filter.enabled(common::LogLevel::Error, kCrashLogTarget);
        auto file = std::make_unique<common::DailyLogFile>(logs, std::string(kLogFilePrefix));
        auto writer = std::make_unique<common::BackgroundLogWriter>(std::move(file),
                                                                    common::dropped_lines_note);
        auto logger = std::make_shared<common::StructuredLogger>(std::move(filter),
                                                                 std::move(writer), &std::cout);
        if (!common::install_log_sink(std::move(logger))) return;  // one was there already
        // The crash hook writes its one line itself: at signal time no lock may be taken.
        set_crash_log_destination(logs, crash_line);
        prune_old_logs(logs, clock.now());
        (void)crashes_dir();  // which tells of a refused crashes folder
        // What a bundle killed part-way left where no unnamed file could be made.
        (void)common::remove_stale_temporaries(corvane_home());  // an unreadable one keeps it
    });
}

}  // namespace corvane::desktop
