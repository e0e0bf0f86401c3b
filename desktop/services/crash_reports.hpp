// Crash reports: when the program dies of a fatal error (an exception nobody caught, or
// a fatal signal such as SIGSEGV or SIGABRT) it writes a Markdown report into
// "~/.corvane/crashes", keeps the 30 newest reports there and leaves the report's name in
// "~/.corvane/crash_pending.txt", which the next start reads once to tell the user.
//
// Everything the hook does at signal time is async-signal-safe: paths, version and the
// local time offset are prepared when it is installed, the report is put together in a
// fixed buffer and written with plain system calls, and nothing allocates or locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop {

inline constexpr std::string_view kCrashLogTarget = "crash";
inline constexpr std::string_view kCrashPendingFile = "crash_pending.txt";
inline constexpr std::size_t kCrashReportsKept = 30;

// The first step of start-up: the hooks for corvane_home() and this program's version.
void install_panic_hook();
// The same for any home folder and version (a second call changes only where they go).
void install_crash_hooks(const std::filesystem::path& home, std::string_view version);

// Where the hook appends its "panic captured to" line: the day's JSON-line file in `logs`
// and the console, when the level filter lets an error of the "crash" target through.
void set_crash_log_destination(const std::filesystem::path& logs, bool enabled);

// "crashes" in the home folder, created (mode 0700) on every call; failure is ignored, and
// a symbolic link or other non-folder there is refused with a warning in the log.
std::filesystem::path crashes_dir();

// Reads and deletes the pending note: the name of the newest report, trimmed; none when
// there is no note, it cannot be read, is not UTF-8 or holds only white space.
std::optional<std::string> take_pending_crash(const std::filesystem::path& home);
std::optional<std::string> take_pending_crash();

}  // namespace corvane::desktop
