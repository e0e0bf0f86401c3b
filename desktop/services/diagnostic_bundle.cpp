/*
 * Packs a generated system description and the selected log and crash files into a ZIP that is
 * written through a private file writer. Adding an entry only registers its source: during
 * Bundle::close libzip pulls the files' bytes through entry_callback and pushes the archive out
 * through archive_callback. The description text, the ArchiveTarget and the writer must therefore
 * stay alive until close returns. The commit comes after it, so a failure on the way returns with
 * nothing committed.
 */
#include "desktop/services/diagnostic_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "common/private_file.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "desktop/services/logging.hpp"
#include "desktop/services/program_folder.hpp"

namespace corvane::desktop {

namespace {

namespace fs = std::filesystem;

// The DOS date of 1980-01-01 (year 0 since 1980, month 1, day 1) and midnight: the
// earliest time a ZIP entry can carry, the same for every entry.
constexpr zip_uint16_t kEntryDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kEntryDosTime = 0;
// File type and permissions as Unix keeps them in st_mode; add() shifts them into the upper half
// of the entry's attributes.
constexpr zip_uint32_t kEntryMode = S_IFREG | 0600;

std::string system_error_text(int code) { return std::strerror(code); }

timespec timespec_of(common::Timestamp t) {
    return {.tv_sec = static_cast<time_t>(t.seconds), .tv_nsec = static_cast<long>(t.nanos)};
}

// "2025-06-01T14:30:55+02:00" in local time.
std::string local_rfc3339(const timespec& now) {
    tm local{};
    // A time that cannot be broken down into local fields gives a fixed fallback text, so the
    // description is written all the same.
    if (::localtime_r(&now.tv_sec, &local) == nullptr) return common::format_rfc3339_offset({});
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = text;
    const long nanos = now.tv_nsec;
    if (nanos != 0) {
        char fraction[32];
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250",
        // 250,001,000 gives ".250001" and 1 gives ".000000001". Zero nanoseconds add no fraction.
        if (nanos % 1'000'000 == 0)
            std::snprintf(fraction, sizeof(fraction), ".%03ld", nanos / 1'000'000);
        else if (nanos % 1000 == 0)
            std::snprintf(fraction, sizeof(fraction), ".%06ld", nanos / 1000);
        else
            std::snprintf(fraction, sizeof(fraction), ".%09ld", nanos);
        out += fraction;
    }
    // The sign is taken off first, since dividing a negative offset would put a minus into both
    // parts. An offset of -12600 s becomes 12600, so 3 hours and 1800 / 60 = 30 minutes: "-03:30".
    const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
    char zone[32];
    std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                  offset / 3600, offset % 3600 / 60);
    return out + zone;
}

std::string operating_system() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown unknown";
    std::string os = names.sysname;
    for (char& c : os) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return os + " " + names.machine;
}

// The archive's own output: libzip writes, seeks back to finish each local header and
// tells, so it writes at offsets into the private writer's temporary file.
struct ArchiveTarget {
    // Borrowed from the private writer, which goes on to commit the same file; nothing here closes
    // it.
    int fd = -1;
    zip_uint64_t offset = 0;
    // The furthest end written so far. Seeking back leaves it alone, so that seeks relative to the
    // end stay right.
    zip_uint64_t size = 0;
    zip_error_t error{};
};

// libzip's single entry point for the output, with an ArchiveTarget as `state`. A failing command
// stores its cause in target.error and returns -1; libzip then asks for that cause with
// ZIP_SOURCE_ERROR.
zip_int64_t archive_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto& target = *static_cast<ArchiveTarget*>(state);
    switch (cmd) {
        case ZIP_SOURCE_BEGIN_WRITE:
            target.offset = 0;
            target.size = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto* bytes = static_cast<const char*>(data);
            zip_uint64_t done = 0;
            while (done < length) {
                // A write may take only part of the data. If 4 of 10 bytes go out, the next turn
                // writes the other 6 at offset + 4; target.offset itself moves only once all are
                // written.
                const ssize_t n = ::pwrite(target.fd, bytes + done, length - done,
                                           static_cast<off_t>(target.offset + done));
                if (n < 0 && errno == EINTR) continue;
                // A result of 0 sets no errno, so EIO is reported for it; going round again could
                // loop forever.
                if (n <= 0) {
                    zip_error_set(&target.error, ZIP_ER_WRITE, n < 0 ? errno : EIO);
                    return -1;
                }
                done += static_cast<zip_uint64_t>(n);
            }
            target.offset += length;
            // Rewriting an earlier header must not shrink the size: after 100 bytes, a seek to 0
            // and a write of 30, offset is 30 and size still 100.
            if (target.offset > target.size) target.size = target.offset;
            return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            // `data` holds the seek arguments, not bytes. The helper resolves them against the
            // current offset and size and refuses a position outside the written range.
            const zip_int64_t at = zip_source_seek_compute_offset(target.offset, target.size, data,
                                                                  length, &target.error);
            if (at < 0) return -1;
            target.offset = static_cast<zip_uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(target.offset);
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_FREE:
            // The private writer commits or discards the file.
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->valid = ZIP_STAT_SIZE;
            stat->size = 0;  // a new, empty archive
            return sizeof(zip_stat_t);
        }
        // libzip opens only seekable sources; a new archive is never read.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&target.error, data, length);
        case ZIP_SOURCE_SUPPORTS:
            // Has to agree with the cases above, because libzip decides from it what the source
            // can do. The argument list is variadic and ends at -1.
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                ZIP_SOURCE_REMOVE, -1);
        default:
            zip_error_set(&target.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// One file's bytes, read at close time through libzip's fixed buffer from a descriptor
// opened (and so checked) when the entry was added. No size is promised, so a log file
// that grows meanwhile is taken as far as it was read.
struct EntryFile {
    // Owned by this struct from add_file on: closed at ZIP_SOURCE_FREE, or by add_file itself when
    // no source could be made.
    int fd;
    zip_error_t error{};
};

zip_int64_t entry_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* file = static_cast<EntryFile*>(state);
    switch (cmd) {
        // The descriptor is already open and is not rewound here, so a source yields its bytes
        // only once.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_READ:
            while (true) {
                // A short read is fine, as libzip asks again; 0 marks the end of the file and so
                // of the entry.
                const ssize_t n = ::read(file->fd, data, length);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    zip_error_set(&file->error, ZIP_ER_READ, errno);
                    return -1;
                }
                return n;
            }
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            // Sets no valid flags, so the size stays unknown and libzip finds it by reading to the
            // end.
            zip_stat_init(stat);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&file->error, data, length);
        // The last command a source gets. `file` does not exist afterwards, so no other code may
        // close or delete it once the source has been created.
        case ZIP_SOURCE_FREE:
            ::close(file->fd);
            zip_error_fini(&file->error);
            delete file;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Drops an archive that was not closed, without writing it. This also frees the added sources,
// which closes the descriptors of their files.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Owns the open archive and adds entries to it. Leaving scope without a successful close()
// discards everything added, which is how each early return of the export cleans up.
class Bundle {
public:
    Bundle(zip_t* archive) : archive_(archive) {}

    // Consumes `source` whatever the outcome: the archive takes it over when zip_file_add
    // succeeds, and otherwise it is freed here. For a file entry that free reaches entry_callback
    // and closes the descriptor, so callers must not clean up after a failure.
    std::expected<void, std::string> add(std::string_view name, zip_source_t* source) {
        if (source == nullptr) return std::unexpected(error_text());
        const zip_int64_t index =
            zip_file_add(archive_.get(), std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(error_text());
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // The Unix mode sits in the upper 16 bits of the attributes: octal 100600 is 0x8180, which
        // gives 0x81800000. When one of these calls fails the entry is already in the archive, so
        // the caller has to give up the whole bundle.
        if (zip_set_file_compression(archive_.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(archive_.get(), at, 0, ZIP_OPSYS_UNIX,
                                             kEntryMode << 16) != 0 ||
            zip_file_set_dostime(archive_.get(), at, kEntryDosTime, kEntryDosDate, 0) != 0)
            return std::unexpected(error_text());
        return {};
    }

    std::expected<void, std::string> add_text(std::string_view name, const std::string& text) {
        zip_error_t error;
        zip_error_init(&error);
        // The 0 tells libzip not to free the buffer. It does not copy it either, so `text` must
        // stay alive and unchanged until close().
        zip_source_t* source = zip_source_buffer_create(text.data(), text.size(), 0, &error);
        zip_error_fini(&error);
        return add(name, source);
    }

    std::expected<void, std::string> add_file(std::string_view name, const ProgramFolder& folder,
                                              const std::string& file_name) {
        // Opened relative to the folder's descriptor, so the file comes from the very folder that
        // was listed, even if its path is renamed meanwhile. O_NOFOLLOW makes a symbolic link
        // fail. A file deleted since the listing fails too, and that ends the export.
        const int fd = ::openat(folder.fd(), file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::unexpected(system_error_text(errno));
        auto* file = new EntryFile{fd};
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(entry_callback, file, &error);
        zip_error_fini(&error);
        // Without a source no ZIP_SOURCE_FREE will ever come, so the descriptor and the struct are
        // released here.
        if (source == nullptr) {
            ::close(fd);
            delete file;
            return std::unexpected("cannot read " + std::string(name));
        }
        return add(name, source);
    }

    // Writes the whole archive: the entries' data, then the central directory.
    std::expected<void, std::string> close() {
        // A failed zip_close leaves the archive allocated; archive_ still holds it then and
        // discards it later. Only success may release the pointer, or it would be freed twice.
        if (zip_close(archive_.get()) != 0) return std::unexpected(error_text());
        (void)archive_.release();  // zip_close freed it
        return {};
    }

private:
    std::string error_text() const { return zip_strerror(archive_.get()); }
    std::unique_ptr<zip_t, ArchiveCloser> archive_;
};

// Step 5 for one folder: its regular files with the program's own names (the logs only
// when modified since `cutoff`). A symbolic link at the folder is refused with a warning
// and leaves that part empty, as a missing folder does: nothing where it points goes in.
std::expected<void, std::string> add_folder(Bundle& bundle, const fs::path& home,
                                            std::string_view folder_name,
                                            bool (*own_name)(std::string_view),
                                            std::optional<std::int64_t> cutoff) {
    const fs::path path = home / folder_name;
    auto folder = ProgramFolder::open(path, /*create=*/false);
    if (!folder) {
        if (folder.error() == ENOENT) return {};
        if (!is_refusal(folder.error())) return std::unexpected(system_error_text(folder.error()));
        log_refused_folder(path, folder.error());
        return {};
    }
    auto files = folder->own_files(own_name);
    if (!files) return std::unexpected(system_error_text(files.error()));
    for (const ProgramFolder::File& file : *files) {
        // Compares whole seconds, and a file modified exactly at the cutoff goes in. Crash reports
        // come with no cutoff, so none is left out for its age.
        if (cutoff && file.modified.tv_sec < *cutoff) continue;
        // Only the entry's name is sanitised, since add() declares it to be UTF-8. The file is
        // opened by its unchanged name, which is the one that exists on disk.
        const std::string name = std::string(folder_name) + "/" + common::sanitize_utf8(file.name);
        if (auto added = bundle.add_file(name, *folder, file.name); !added) return added;
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> export_diagnostic_bundle(const fs::path& home,
                                                              std::string_view version,
                                                              const common::Clock& clock) {
    // This reading of the clock only names the file. The time in the description and the log
    // window share a second, later reading.
    const timespec started = timespec_of(clock.now());
    tm local{};
    (void)::localtime_r(&started.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    const std::string id = common::Uuid::new_v4().to_string();
    const fs::path target = home / ("diagnostic_" + std::string(stamp) + "_" + id + ".zip");

    // The logs it packs may quote what the user did: written as plaintext is, unnamed
    // until complete.
    auto writer = common::PrivateFileWriter::begin(target, common::WriteMode::CreateNew,
                                                   common::Content::Plaintext);
    if (!writer) return std::unexpected(std::move(writer.error().message));
    // The archive is written at offsets through the writer's descriptor (pwrite leaves
    // its own appending alone); the writer then flushes and names the same file.
    ArchiveTarget output;
    output.fd = writer->descriptor();
    zip_error_init(&output.error);
    // Frees the output's error on every return path.
    struct ErrorFini {
        zip_error_t* error;
        ~ErrorFini() { zip_error_fini(error); }
    } fini{&output.error};

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(archive_callback, &output, &error);
    zip_t* archive =
        source == nullptr ? nullptr : zip_open_from_source(source, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        // Copied before zip_error_fini, because the message belongs to the error.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        // zip_open_from_source takes the source over only when it succeeds.
        if (source != nullptr) zip_source_free(source);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&error);
    // Declared after `output` and `fini`, so it is destroyed before them: discarding the archive
    // still calls archive_callback with `output`.
    Bundle bundle(archive);

    const timespec now = timespec_of(clock.now());
    // A named variable and not a temporary, as the entry borrows its bytes until bundle.close().
    const std::string system_info =
        "app_version: " + std::string(version) + "\n" + "os: " + operating_system() + "\n" +
        "time: " + local_rfc3339(now) + "\n" + "toolchain_version: n/a\n";
    if (auto added = bundle.add_text("system_info.txt", system_info); !added)
        return std::unexpected(std::move(added.error()));

    // With now at 1,000,000,000 the cutoff is 999,395,200.
    const std::int64_t cutoff = now.tv_sec - kBundleLogWindowSeconds;
    if (auto added = add_folder(bundle, home, "logs", is_log_file_name, cutoff); !added)
        return std::unexpected(std::move(added.error()));
    if (auto added = add_folder(bundle, home, "crashes", is_crash_report_name, std::nullopt);
        !added)
        return std::unexpected(std::move(added.error()));

    // The files are read and the archive is written here, so read errors and a full disk show up
    // at this point, not when entries are added.
    if (auto closed = bundle.close(); !closed) return std::unexpected(std::move(closed.error()));
    // An error from commit() fails the export only if the writer does not count the file as
    // committed; otherwise the path is still returned.
    if (auto committed = writer->commit(); !committed && !writer->committed())
        return std::unexpected(std::move(committed.error().message));
    return target;
}

std::expected<fs::path, std::string> export_diagnostic_bundle(const common::Clock& clock) {
    return export_diagnostic_bundle(corvane_home(), CORVANE_VERSION, clock);
}

}  // namespace corvane::desktop
