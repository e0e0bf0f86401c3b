// Attachment chunks kept as files beside the service's database, one file per
// stored chunk, named by a random id that the chunk's row holds. In the database
// a 1 MiB chunk is cut into 4 KiB pages and written twice (the log, then the
// database at each checkpoint), both flushed; a file is written once, in one call.
//
// A file is written whole under a name no row refers to yet, and only then does
// a row name it: a kill at any moment leaves either no row (the file is an
// orphan, which the sweep removes) or a row and its complete file. A write starts
// the file's way to the device without waiting for it; committing the attachment
// waits for it (flush), so a committed attachment survives a power cut as every
// other committed write of the service does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cloud/sqlite.hpp"

namespace corvane::cloud {

// The folder inside the data folder; existing data folders depend on the name.
inline constexpr std::string_view kChunkFolder = "attachment-chunks";

class ChunkFiles {
public:
    // `injected_errno` (tests): every write fails with it, as on a full disk.
    explicit ChunkFiles(std::filesystem::path folder, int injected_errno = 0)
        : folder_(std::move(folder)), injected_errno_(injected_errno) {}

    // Writes `bytes` into a new file (mode 0600, the folder made when missing);
    // its name. Nothing is left behind when it fails.
    DbResult<std::string> write(std::span<const std::uint8_t> bytes) const;
    // The content of the named file, which must hold exactly `size` bytes.
    DbResult<std::string> read(std::string_view name, std::int64_t size) const;
    // Waits until the named file is on the device. false, not an error, when it is
    // missing or does not hold `size` bytes (a power cut took it).
    DbResult<bool> flush(std::string_view name, std::int64_t size) const;
    // Waits until the folder's entries (the files' names) are on the device.
    DbResult<> flush_folder() const;
    // Removes the named file; a file already gone is no error.
    void remove(std::string_view name) const;
    // Removes every chunk file whose name is not in `keep`; how many.
    std::size_t remove_all_but(const std::set<std::string, std::less<>>& keep) const;

private:
    // Only names of the form write() gives are joined to the folder, so a row
    // can never name a file elsewhere.
    DbResult<std::filesystem::path> path_of(std::string_view name) const;

    std::filesystem::path folder_;
    int injected_errno_ = 0;
};

}  // namespace corvane::cloud
