#include "common/private_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "common/uuid.hpp"

namespace corvane::common {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUuidTextSize = 36;
// Room the temporary name needs beside the target's name: two dots, the process
// id (at most 10 digits), a dot, the UUID and the suffix, within NAME_MAX (255).
constexpr std::size_t kMaxNameInTemporary = 255 - (1 + 1 + 10 + 1 + kUuidTextSize + 4);

std::string os_text(int code) {
    char buffer[256];
    // The GNU form: returns a pointer to the text, which need not be `buffer`.
    return ::strerror_r(code, buffer, sizeof buffer);
}

FileError os_error(FileStep step, std::string_view text, int code) {
    return FileError{code, std::string(text) + ": " + os_text(code), step};
}

FileError refusal(int code, std::string_view text, FileStep step = FileStep::Check) {
    return FileError{code, std::string(text), step};
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

bool valid_file_name(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    return !name.empty() && name != "." && name != "..";
}

// lstat; nothing at the path (ENOENT) gives an empty optional.
std::expected<std::optional<struct stat>, FileError> look_up(const std::filesystem::path& path,
                                                             std::string_view what) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return info;
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(os_error(FileStep::Check, what, errno));
}

std::atomic<bool> named_temporaries_forced{false};

// An unnamed file in `folder`, or -1 when the file system (or the kernel) has none, or
// when it could not be given a name later: linkat through /proc/self/fd needs /proc.
int open_unnamed(const std::filesystem::path& folder) {
    if (named_temporaries_forced.load(std::memory_order_relaxed)) return -1;
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

std::expected<void, FileError> check_target(const std::filesystem::path& target, WriteMode mode) {
    auto found = look_up(target, "Check target");
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    // Replacing a link would put the file where the link stood, not where the
    // caller was shown it; writing through it would let the link choose the file.
    if (S_ISLNK((*found)->st_mode))
        return std::unexpected(refusal(ELOOP, "Target is a symbolic link"));
    if (mode == WriteMode::CreateNew)
        return std::unexpected(refusal(EEXIST, "Target already exists"));
    return {};
}

}  // namespace

std::string os_error_text(int code) {
    return os_text(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, FileError> sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(FileStep::SyncFolder, "Sync target folder", errno));
    int result = 0;
    while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const int error = errno;
    ::close(fd);
    // A file system that cannot flush folders (EINVAL) has nothing to flush.
    if (result != 0 && error != EINVAL)
        return std::unexpected(os_error(FileStep::SyncFolder, "Sync target folder", error));
    return {};
}

namespace {

// Renames without replacing: the kernel's no-replace rename, or where the file
// system lacks it a hard link (which also never replaces) and an unlink.
std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) {
        return std::unexpected(refusal(EEXIST, "Target already exists", FileStep::Rename));
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return std::unexpected(os_error(FileStep::Rename, "Rename temporary file", errno));
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return std::unexpected(refusal(EEXIST, "Target already exists", FileStep::Rename));
        }
        return std::unexpected(os_error(FileStep::Rename, "Rename temporary file", errno));
    }
    // Should this fail, the leftover is a second name of the finished file, which
    // the stale-temporary sweep removes; the target itself is complete.
    (void)::unlink(from.c_str());
    return {};
}

std::string temporary_name(const std::filesystem::path& target, const Uuid& id) {
    std::string name = target.filename().string();
    if (name.size() > kMaxNameInTemporary) name.resize(kMaxNameInTemporary);
    return "." + name + "." + std::to_string(::getpid()) + "." + id.to_string() +
           std::string(kTemporarySuffix);
}

// The process id inside a temporary name of ours, or 0 for any other name.
pid_t writer_of(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return 0;
    name.remove_suffix(kTemporarySuffix.size());
    if (name.size() < kUuidTextSize + 4) return 0;
    const std::string_view id = name.substr(name.size() - kUuidTextSize);
    if (id.find_first_not_of("0123456789abcdef-") != std::string_view::npos || !Uuid::parse(id)) {
        return 0;
    }
    name.remove_suffix(kUuidTextSize);
    if (!name.ends_with('.')) return 0;
    name.remove_suffix(1);
    const std::size_t dot = name.rfind('.');
    // A dot before the id, and at least one character of the target's name.
    if (dot == std::string_view::npos || dot < 2) return 0;
    const std::string_view digits = name.substr(dot + 1);
    pid_t pid = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
        pid <= 0) {
        return 0;
    }
    return pid;
}

}  // namespace

PrivateFileWriter::PrivateFileWriter(std::filesystem::path target, std::filesystem::path temporary,
                                     int fd, WriteMode mode) noexcept
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), mode_(mode) {}

PrivateFileWriter::PrivateFileWriter(PrivateFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      committed_(other.committed_) {
    other.temporary_.clear();  // the moved-from writer owns no file
}

PrivateFileWriter::~PrivateFileWriter() { discard(); }

void PrivateFileWriter::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !temporary_.empty()) (void)::unlink(temporary_.c_str());
    temporary_.clear();
}

std::expected<PrivateFileWriter, FileError> PrivateFileWriter::begin(
    const std::filesystem::path& target, WriteMode mode, Content content) {
    if (target.native().find('\0') != std::string::npos || !valid_file_name(target)) {
        return std::unexpected(refusal(EINVAL, "Invalid target file name"));
    }
    if (auto checked = check_target(target, mode); !checked) {
        return std::unexpected(checked.error());
    }
    auto id = Uuid::generate_v4();
    if (!id)
        return std::unexpected(
            os_error(FileStep::Create, "Create temporary file", id.error().os_error));
    std::filesystem::path temporary = folder_of(target) / temporary_name(target, *id);

    int fd = -1;
    if (content == Content::Plaintext) {
        // What killed writers of plaintext left here; never a live writer's file.
        // Ignored: a folder that cannot be listed keeps them, and the write goes on.
        (void)remove_stale_temporaries(folder_of(target));
        fd = open_unnamed(folder_of(target));
        if (fd >= 0) temporary.clear();
    }
    // O_EXCL with O_NOFOLLOW: nothing that already exists under the name, a
    // planted link included, is ever opened or truncated.
    if (fd < 0)
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(FileStep::Create, "Create temporary file", errno));
    PrivateFileWriter writer(target, std::move(temporary), fd, mode);
    // The umask can only take bits away; this makes the mode exactly 0600.
    if (::fchmod(fd, 0600) != 0)
        return std::unexpected(os_error(FileStep::Create, "Create temporary file", errno));
    // Held for the writer's life: the sweep takes only a temporary no one holds. The process
    // id in the name cannot tell, since a new start can have the id of the dead writer (in
    // a PID namespace, every start has the same one).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(os_error(FileStep::Create, "Lock temporary file", errno));
    return writer;
}

std::expected<void, FileError> PrivateFileWriter::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) {
        return std::unexpected(refusal(EBADF, "Private file is already finished", FileStep::Write));
    }
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(FileStep::Write, "Write temporary file", errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<void, FileError> PrivateFileWriter::sync() {
    if (fd_ < 0) {
        return std::unexpected(refusal(EBADF, "Private file is already finished", FileStep::Sync));
    }
    while (::fsync(fd_) != 0) {
        if (errno != EINTR)
            return std::unexpected(os_error(FileStep::Sync, "Sync temporary file", errno));
    }
    return {};
}

// An unnamed file gets its name through the link /proc keeps of its descriptor. Created
// new, it is linked at the target itself, which never replaces anything; replacing, it
// is linked at the hidden temporary name and renamed from there like a named one.
std::expected<void, FileError> PrivateFileWriter::link_unnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (mode_ == WriteMode::CreateNew) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                return std::unexpected(refusal(EEXIST, "Target already exists", FileStep::Rename));
            return std::unexpected(os_error(FileStep::Rename, "Rename temporary file", errno));
        }
        return {};
    }
    auto id = Uuid::generate_v4();
    if (!id)
        return std::unexpected(
            os_error(FileStep::Rename, "Rename temporary file", id.error().os_error));
    std::filesystem::path temporary = folder_of(target_) / temporary_name(target_, *id);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(os_error(FileStep::Rename, "Rename temporary file", errno));
    temporary_ = std::move(temporary);  // from here on, a failure removes it
    return {};
}

std::expected<void, FileError> PrivateFileWriter::commit() {
    if (committed_) {
        return std::unexpected(
            refusal(EBADF, "Private file is already finished", FileStep::Rename));
    }
    if (auto synced = sync(); !synced) return synced;
    const bool unnamed = temporary_.empty();
    if (unnamed) {
        if (auto linked = link_unnamed(); !linked) return linked;
        if (mode_ == WriteMode::CreateNew) {
            ::close(std::exchange(fd_, -1));  // the data is synced and named
            committed_ = true;
            return sync_folder(folder_of(target_));
        }
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(os_error(FileStep::Sync, "Close temporary file", errno));
    }
    if (mode_ == WriteMode::CreateNew) {
        if (auto renamed = rename_no_replace(temporary_, target_); !renamed) return renamed;
    } else {
        // Checked again: a link may have been planted while the data was written.
        if (auto checked = check_target(target_, mode_); !checked) {
            FileError error = std::move(checked.error());
            error.step = FileStep::Rename;
            return std::unexpected(std::move(error));
        }
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            return std::unexpected(os_error(FileStep::Rename, "Rename temporary file", errno));
        }
    }
    committed_ = true;
    return sync_folder(folder_of(target_));
}

std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  WriteMode mode, Content content) {
    auto writer = PrivateFileWriter::begin(target, mode, content);
    if (!writer) return std::unexpected(writer.error());
    if (auto written = writer->write(bytes); !written) return written;
    return writer->commit();
}

std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::string_view bytes, WriteMode mode,
                                                  Content content) {
    return write_private_file(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode,
        content);
}

std::expected<void, FileError> ensure_private_dir(const std::filesystem::path& given) {
    if (given.empty() || given.native().find('\0') != std::string::npos) {
        return std::unexpected(refusal(EINVAL, "Invalid folder path"));
    }
    // "data/" names the folder "data", not an unnamed entry inside it.
    const std::filesystem::path dir = given.has_filename() ? given : given.parent_path();
    auto check_existing = [](const struct stat& info) -> std::expected<void, FileError> {
        if (S_ISLNK(info.st_mode))
            return std::unexpected(refusal(ELOOP, "Folder is a symbolic link"));
        if (!S_ISDIR(info.st_mode)) return std::unexpected(refusal(ENOTDIR, "Not a folder"));
        return {};
    };
    auto found = look_up(dir, "Check folder");
    if (!found) return std::unexpected(found.error());
    if (*found) return check_existing(**found);

    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return std::unexpected(os_error(FileStep::Create, "Create folder", error.value()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST)
            return std::unexpected(os_error(FileStep::Create, "Create folder", errno));
        // Made by someone else meanwhile: judged like any existing folder.
        auto raced = look_up(dir, "Check folder");
        if (!raced) return std::unexpected(raced.error());
        if (!*raced) return std::unexpected(os_error(FileStep::Create, "Create folder", ENOENT));
        return check_existing(**raced);
    }
    // Through a descriptor that refuses links, so a swap after mkdir cannot make
    // this change the mode of some other folder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(FileStep::Create, "Create folder", errno));
    const int changed = ::fchmod(fd, 0700);
    const int error = errno;
    ::close(fd);
    if (changed != 0) return std::unexpected(os_error(FileStep::Create, "Create folder", error));
    return sync_folder(folder_of(dir));
}

void use_named_temporaries_for_testing(bool named) {
    named_temporaries_forced.store(named, std::memory_order_relaxed);
}

std::expected<std::size_t, FileError> remove_stale_temporaries(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) return std::unexpected(os_error(FileStep::Check, "Read folder", error.value()));
    std::size_t removed = 0;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) return std::unexpected(os_error(FileStep::Check, "Read folder", error.value()));
        const std::filesystem::directory_entry& entry = *entries;
        if (writer_of(entry.path().filename().native()) == 0) continue;
        std::error_code status_error;
        if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) continue;
        // A live writer, of this process or another, holds its file's lock.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(entry.path().c_str()) == 0) ++removed;
        ::close(fd);
    }
    if (error) return std::unexpected(os_error(FileStep::Check, "Read folder", error.value()));
    return removed;
}

}  // namespace corvane::common
