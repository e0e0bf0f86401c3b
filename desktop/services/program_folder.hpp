// The program's own folders in the home folder ("logs", "crashes"): opened so that a
// symbolic link at their name is refused, not followed, and listed for the regular
// files that carry the program's own names alone. A link there would otherwise let the
// pruning, the crash retention or the diagnostic bundle delete, re-mode or pack the
// files of whatever folder it points at.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

// "corvane.2025-06-01": the daily log files.
bool is_log_file_name(std::string_view name) noexcept;
// "2025-06-01_143055.log": the crash reports. Plain code, safe at signal time.
bool is_crash_report_name(std::string_view name) noexcept;

// An open program folder; every file operation inside it goes through its descriptor.
class ProgramFolder {
public:
    ProgramFolder(ProgramFolder&& other) noexcept;
    ProgramFolder& operator=(ProgramFolder&&) = delete;
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;
    ~ProgramFolder();

    // Opens `folder` with O_NOFOLLOW and O_DIRECTORY; with `create`, first makes it (mode
    // 0700) when missing and narrows an existing one to 0700 through the descriptor. The
    // error is the errno: ENOENT for a missing folder, ELOOP for a symbolic link and
    // ENOTDIR for something other than a folder (both refusals).
    static std::expected<ProgramFolder, int> open(const std::filesystem::path& folder, bool create);

    int fd() const noexcept { return fd_; }

    struct File {
        std::string name;
        timespec modified;
    };
    // The regular files whose name `own_name` accepts, in listing order; links, folders
    // and every other name are passed over. The error is the errno of the listing or of
    // reading an entry's type.
    std::expected<std::vector<File>, int> own_files(bool (*own_name)(std::string_view)) const;

private:
    explicit ProgramFolder(int fd) noexcept : fd_(fd) {}
    int fd_;
};

// true for the errors of ProgramFolder::open that refuse what is at the name.
bool is_refusal(int code) noexcept;
// Logs, at warning level, that `folder` was refused and why; no file is touched there.
void log_refused_folder(const std::filesystem::path& folder, int code);

}  // namespace corvane::desktop
