// The diagnostic bundle a user hands to support: a ZIP in the home folder holding a short
// system description, the log files of the last seven days and every crash report. Only
// those files go in; nothing of the vault, the settings or the account.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace corvane::desktop {

// Log files modified longer ago than this stay out of the bundle.
inline constexpr std::int64_t kBundleLogWindowSeconds = 604'800;  // 7 days

// Writes "diagnostic_<local %Y%m%d_%H%M%S>_<uuid>.zip" into `home`: first
// "system_info.txt", then "logs/<name>" for each log file (a regular file named
// "corvane.YYYY-MM-DD") of `home`/logs modified in the window, then "crashes/<name>" for
// each crash report (a regular file named "YYYY-MM-DD_HHMMSS.log") of `home`/crashes, in
// listing order; each entry Deflate-compressed, mode 0600, dated 1980-01-01 00:00:00.
// All or nothing: on the first failure nothing remains and the error is the system's
// text. A missing logs or crashes folder, or one that is a symbolic link (refused with a
// warning in the log), only leaves that part empty. The name, the time in
// "system_info.txt" and the window are read from `clock`.
std::expected<std::filesystem::path, std::string> export_diagnostic_bundle(
    const std::filesystem::path& home, std::string_view version, const common::Clock& clock);
// The same in corvane_home() for this program's version.
std::expected<std::filesystem::path, std::string> export_diagnostic_bundle(
    const common::Clock& clock);

}  // namespace corvane::desktop
