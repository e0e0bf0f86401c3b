// The program's logging set-up: the home folder "~/.corvane" and its logs folder, the
// level chosen once at start-up, the daily JSON-line files and the console, the pruning
// of old files and the stored level that the log-level commands read and write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_filter.hpp"
#include "common/time.hpp"

namespace corvane::desktop {

// Every file in the logs folder older than this is deleted at start-up.
inline constexpr std::int64_t kLogRetentionSeconds = 1'209'600;  // 14 days
inline constexpr std::string_view kLogFilePrefix = "corvane";
inline constexpr std::string_view kLogLevelFile = "log_level.txt";

// The user's home folder joined with ".corvane" ("./.corvane" when the system knows no
// home folder), resolved and created (mode 0700) once per process; a failure to create
// it is ignored. Holds the logs, the stored level, the crash reports and the bundles.
std::filesystem::path corvane_home();
// Points corvane_home at `home` (nullopt: back to the real one), for tests only.
void set_corvane_home_for_testing(std::optional<std::filesystem::path> home);

// "logs" in the home folder, created (mode 0700) on every call; failure is ignored. A
// symbolic link there is refused, never followed.
std::filesystem::path logs_dir();

// Deletes each log file of `logs` ("corvane.YYYY-MM-DD", a regular file) modified
// strictly before `now` minus 14 days. Any other entry is left alone, as is a `logs`
// that is a symbolic link (refused with a warning) or cannot be listed.
void prune_old_logs(const std::filesystem::path& logs, common::Timestamp now);

// Writes `level` as the whole of "log_level.txt" in the home folder (mode 0600); the
// error is the system's text.
std::expected<void, std::string> persist_log_level(std::string_view level);
// The stored text with white space trimmed (possibly empty); none when the file is
// missing, unreadable or not UTF-8.
std::optional<std::string> load_persisted_log_level();

// The filter of the first candidate that is present, not blank and parses (CORVANE_LOG,
// then SPDLOG_LEVEL, then the stored level), else "info".
common::LogFilter choose_log_filter(const char* corvane_log, const char* spdlog_level,
                                    const std::optional<std::string>& stored);

// The whole set-up, once per process: a second call leaves the first in place. Never
// fails visibly; without a usable logs folder the console still gets every line. Old
// logs are pruned by `clock`.
void init_tracing(const common::Clock& clock);

}  // namespace corvane::desktop
