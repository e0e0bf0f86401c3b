// Private files: files that hold secrets (the account file, window state,
// exports, backups), readable and writable by their owner alone, and written so
// that no reader, crash or kill ever finds a partial file under the final name.
//
// A write goes to a hidden temporary file in the target's own folder (so the
// rename stays on one file system), created exclusively with mode 0600; the
// data is written in full and flushed, the file is renamed to its final name,
// and the folder is flushed so that the rename survives a power cut. The
// temporary name is ".<name>.<process id>.<random UUID>.tmp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvane::common {

enum class WriteMode {
    // Fails with EEXIST when anything, a symbolic link included, is at the target;
    // an existing file is never replaced, not even by a writer racing this one.
    CreateNew,
    // Replaces an existing file in one step; a reader sees the old or the new file.
    Replace,
};

// What the file holds while it is written. Plaintext (an export, a decrypted attachment,
// the diagnostic bundle) goes to an unnamed file (O_TMPFILE) that gets a name only once
// it is complete, so that a kill leaves nothing of it on disk. Where the file system
// has no unnamed files, it goes to the hidden temporary name, and every writer of
// plaintext first sweeps the folder of the stale temporaries of killed writers.
enum class Content {
    Ordinary,
    Plaintext,
};

// Where a write failed, for callers that report each step in words of their own.
enum class FileStep {
    Check,       // the target was refused before anything was written
    Create,      // creating the temporary file
    Write,       // writing the data
    Sync,        // flushing and closing the temporary file
    Rename,      // giving the file its final name
    SyncFolder,  // flushing the folder after the rename (the target is complete)
};

struct FileError {
    int code;             // errno of the failing call (EINVAL, ELOOP, EEXIST for refusals)
    std::string message;  // fixed English text and the OS error text; never file content
    FileStep step;
};

// Writes `bytes` as the whole content of `target`. A target that is a symbolic
// link is refused (ELOOP). After a failure the target is as it was and no
// temporary file remains; the one exception is a failure of the last step, the
// flush of the folder ("Sync target folder: ..."), after which the target
// already holds the new content.
std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  WriteMode mode,
                                                  Content content = Content::Ordinary);
std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::string_view bytes, WriteMode mode,
                                                  Content content = Content::Ordinary);

// Creates `dir` with mode 0700 when it is missing (missing parents get the
// default mode) and flushes its parent; an existing folder is accepted as it is.
// A symbolic link (ELOOP) or anything other than a folder (ENOTDIR) is refused.
std::expected<void, FileError> ensure_private_dir(const std::filesystem::path& dir);

// The same writer for content that is streamed or must be checked before it
// takes its final name (the backup copy). Until commit() succeeds only the
// temporary file exists; releasing the writer without a successful commit
// removes it.
class PrivateFileWriter {
public:
    // Checks the target (CreateNew: nothing may exist there; both modes: no
    // symbolic link) and creates the temporary file.
    static std::expected<PrivateFileWriter, FileError> begin(const std::filesystem::path& target,
                                                             WriteMode mode,
                                                             Content content = Content::Ordinary);

    PrivateFileWriter(PrivateFileWriter&& other) noexcept;
    PrivateFileWriter& operator=(PrivateFileWriter&&) = delete;
    PrivateFileWriter(const PrivateFileWriter&) = delete;
    PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;
    ~PrivateFileWriter();

    // Appends all of `bytes` (short and interrupted writes are continued).
    std::expected<void, FileError> write(std::span<const std::uint8_t> bytes);
    // Flushes what is written so far to the storage device.
    std::expected<void, FileError> sync();
    // Flushes, closes and renames the file to the target (without replacing
    // anything for CreateNew), then flushes the folder. A writer may commit once.
    std::expected<void, FileError> commit();

    // The hidden temporary file, for code that has to read back or hand the
    // file to another writer (the engine) before the commit; empty for an unnamed one.
    const std::filesystem::path& temporary_path() const noexcept { return temporary_; }
    // The open file, for code that writes at offsets (an archive); -1 once finished.
    int descriptor() const noexcept { return fd_; }
    const std::filesystem::path& target() const noexcept { return target_; }
    // true once the file has its final name, even when the folder flush after
    // the rename failed.
    bool committed() const noexcept { return committed_; }

private:
    PrivateFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd,
                      WriteMode mode) noexcept;
    void discard() noexcept;
    std::expected<void, FileError> link_unnamed();

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    WriteMode mode_;
    bool committed_ = false;
};

// The operating system's text for an errno with its number, "Permission denied (os
// error 13)", as the messages about files quote it.
std::string os_error_text(int code);

// Flushes `folder` itself, so that a rename or removal inside it survives a power cut.
// A file system that cannot flush folders (EINVAL) has nothing to flush and succeeds;
// any other failure is reported ("Sync target folder: ...", step SyncFolder).
std::expected<void, FileError> sync_folder(const std::filesystem::path& folder);

// Removes the temporary files that writers killed part-way left in `dir`: those
// whose name has the form above and that no writer holds (a writer holds a lock on
// its file while it lives). A live writer's file (of this process or another) is
// never touched. Returns how many were removed.
std::expected<std::size_t, FileError> remove_stale_temporaries(const std::filesystem::path& dir);

// Makes plaintext writers use the hidden temporary name as on a file system without
// unnamed files (true), or back to the default; for tests only.
void use_named_temporaries_for_testing(bool named);

}  // namespace corvane::common
