/*
 * Stores, reads, flushes and sweeps chunk files with direct system calls, so that flags, short
 * transfers and errno stay under control. A name comes out of write() and is handed back to
 * read(), flush() or remove(), which pass it through path_of() before touching the disk. Making a
 * chunk durable takes two steps, flush() for the content and flush_folder() for the name. The
 * methods change no member, so all state is in the folder itself.
 */
#include "cloud/chunk_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

namespace {

// A full disk and an exhausted quota both set the error's full flag, which storage_failure turns
// into 507 instead of 500.
DbError os_error(std::string_view what, int code) {
    return DbError{"chunk file: " + std::string(what) + ": " + std::strerror(code),
                   code == ENOSPC || code == EDQUOT};
}

// Sole owner of a descriptor: copying is deleted, because two copies would close the same number
// twice. A failed open may be wrapped too, as the destructor skips negative values.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    // Closes now, so that a failing close is seen.
    int close() noexcept {
        const int result = ::close(fd_);
        // Reset even when close fails: Linux has released the number by then, and closing it again
        // in the destructor could hit a file opened meanwhile.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

}  // namespace

DbResult<std::filesystem::path> ChunkFiles::path_of(std::string_view name) const {
    const auto id = common::Uuid::parse(name);
    // Parsing alone could let a second spelling of the same id through, so the text must also
    // equal its canonical form. "../x" does not parse and never reaches the join.
    if (!id || id->to_string() != name) return std::unexpected(DbError{"chunk file: bad name"});
    return folder_ / std::string(name);
}

DbResult<std::string> ChunkFiles::write(std::span<const std::uint8_t> bytes) const {
    if (auto made = common::ensure_private_dir(folder_); !made)
        return std::unexpected(DbError{"chunk file: " + made.error().message});
    const std::string name = common::Uuid::new_v4().to_string();
    const std::filesystem::path path = folder_ / name;
    // O_EXCL makes an existing file an error rather than overwriting it, and O_NOFOLLOW refuses a
    // symbolic link.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(os_error("create", errno));
    // The code is a parameter because unlink may change errno; callers read errno before the file
    // is removed.
    const auto failed = [&](std::string_view what, int code) {
        ::unlink(path.c_str());
        return std::unexpected(os_error(what, code));
    };
    std::size_t done = 0;
    // Placed after the file is created, so an injected failure also runs the clean-up.
    if (injected_errno_ != 0) return failed("write", injected_errno_);
    // One write may take only part of the data: if 700000 of 1048576 bytes go out, the next call
    // starts at offset 700000 with 348576 left. A signal before any byte is written just repeats
    // the call. Empty input skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("write", errno);
        done += static_cast<std::size_t>(n);
    }
    // Starts the write-back without waiting, so that the commit's flush finds the
    // pages on their way; a kernel without it only makes that flush longer.
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // an optimisation only
    // Some file systems report a delayed write error only at close, so it counts as a failed
    // write.
    if (fd.close() != 0) return failed("close", errno);
    return name;
}

DbResult<std::string> ChunkFiles::read(std::string_view name, std::int64_t size) const {
    auto path = path_of(name);
    if (!path) return std::unexpected(std::move(path.error()));
    Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(os_error("open", errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error("stat", errno));
    // Checked before the buffer is allocated, so neither a wrong nor a negative size reaches the
    // cast below.
    if (info.st_size != size) return std::unexpected(DbError{"chunk file: size differs"});
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error("read", errno));
        // End of file before the buffer is full means the file shrank after fstat; without this
        // check the loop would never end.
        if (n == 0) return std::unexpected(DbError{"chunk file: shorter than its row"});
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Three outcomes: true when the content is on the device, false when the file is missing or has
// another size, and an error when the system calls themselves fail.
DbResult<bool> ChunkFiles::flush(std::string_view name, std::int64_t size) const {
    auto path = path_of(name);
    if (!path) return std::unexpected(std::move(path.error()));
    Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(os_error("open", errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error("stat", errno));
    if (info.st_size != size) return false;
    // fdatasync writes the data and the metadata needed to read it back, such as the size, and
    // leaves out times. The folder entry is not covered.
    if (::fdatasync(fd.get()) != 0) return std::unexpected(os_error("flush", errno));
    return true;
}

DbResult<> ChunkFiles::flush_folder() const {
    if (auto synced = common::sync_folder(folder_); !synced)
        return std::unexpected(os_error("flush folder", synced.error().code));
    return {};
}

// Best effort: the caller gets no result, a malformed name is ignored and a failed unlink is only
// logged. A file left behind can still go in a later remove_all_but().
void ChunkFiles::remove(std::string_view name) const {
    auto path = path_of(name);
    if (!path) return;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        common::log_warn("cloud: a chunk file was not removed: " +
                         std::string(std::strerror(errno)));
}

// The set must hold every name still in use, including files just written whose row is not
// committed yet; any other chunk file is deleted.
std::size_t ChunkFiles::remove_all_but(const std::set<std::string, std::less<>>& keep) const {
    std::error_code error;
    std::filesystem::directory_iterator it(folder_, error);
    if (error) return 0;  // no folder: no chunk was ever stored in a file
    std::size_t removed = 0;
    // The error-code form of increment does not throw. On failure it makes the iterator equal to
    // end, so the loop stops and the check after it reports the error.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // path_of() serves as a filter here: files whose names write() could not have given are
        // left alone. A failed unlink is not counted.
        if (!keep.contains(name) && path_of(name) && ::unlink(it->path().c_str()) == 0) ++removed;
    }
    if (error)
        common::log_warn("cloud: the chunk folder was not read to its end: " + error.message());
    return removed;
}

}  // namespace corvane::cloud
