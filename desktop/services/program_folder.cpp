#include "desktop/services/program_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/log.hpp"

namespace corvane::desktop {

namespace {

// `text` has the form of `shape`, where each 'D' stands for a decimal digit.
bool has_shape(std::string_view text, std::string_view shape) noexcept {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'D' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

bool is_log_file_name(std::string_view name) noexcept {
    return has_shape(name, "corvane.DDDD-DD-DD");
}

bool is_crash_report_name(std::string_view name) noexcept {
    return has_shape(name, "DDDD-DD-DD_DDDDDD.log");
}

ProgramFolder::ProgramFolder(ProgramFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProgramFolder::~ProgramFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ProgramFolder, int> ProgramFolder::open(const std::filesystem::path& folder,
                                                      bool create) {
    // mkdir never follows a link at the name: a link there gives EEXIST, and the open
    // below refuses it.
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With O_DIRECTORY the kernel may answer a link with ENOTDIR; the refusal says which.
        const int error = errno;
        struct stat info {};
        if ((error == ENOTDIR || error == ELOOP) && ::lstat(folder.c_str(), &info) == 0)
            return std::unexpected(S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR);
        return std::unexpected(error);
    }
    ProgramFolder opened(fd);
    // Through the descriptor: the folder itself, never what a link names.
    if (create) (void)::fchmod(fd, 0700);  // ignored: the folder stays usable as it is
    return opened;
}

std::expected<std::vector<ProgramFolder::File>, int> ProgramFolder::own_files(
    bool (*own_name)(std::string_view)) const {
    // The listing gets a descriptor of its own, which closedir closes.
    const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listing);
        return std::unexpected(error);
    }
    std::vector<File> files;
    int error = 0;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (!own_name(name)) continue;
        struct stat info {};
        if (::fstatat(fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing
            error = errno;
            break;
        }
        if (!S_ISREG(info.st_mode)) continue;
        files.push_back({std::string(name), info.st_mtim});
    }
    ::closedir(dir);
    if (error != 0) return std::unexpected(error);
    return files;
}

bool is_refusal(int code) noexcept { return code == ELOOP || code == ENOTDIR; }

void log_refused_folder(const std::filesystem::path& folder, int code) {
    const std::string_view reason = code == ELOOP ? "it is a symbolic link" : "it is not a folder";
    common::log_event(common::LogLevel::Warn, common::kDefaultLogTarget,
                      "Refused the program folder: nothing in it is read, written or deleted",
                      {{"folder", folder.native()}, {"reason", reason}});
}

}  // namespace corvane::desktop
