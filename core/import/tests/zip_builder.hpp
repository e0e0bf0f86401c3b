// A small ZIP writer for tests, able to write what no honest writer would:
// repeated names, sizes and checksums that lie, an end record that miscounts,
// and deflate streams that expand a thousandfold (written without ever holding
// the expanded bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::import::testing {

struct ZipEntry {
    std::string name;
    // The bytes stored in the archive: the content itself, or a raw deflate stream
    // when `deflated` is set.
    std::string stored;
    bool deflated = false;
    // What the headers say; by default the truth about `stored` and the content.
    std::uint64_t size = 0;  // expanded size
    std::optional<std::uint32_t> declared_size = std::nullopt;
    std::optional<std::uint32_t> declared_compressed_size = std::nullopt;
    std::uint32_t crc = 0;
};

class ZipBuilder {
public:
    // Stored uncompressed, with true sizes and checksum.
    ZipBuilder& add(std::string name, std::string_view content);
    // Deflated, with true sizes and checksum.
    ZipBuilder& add_deflated(std::string name, std::string_view content);
    ZipBuilder& add(ZipEntry entry);
    // The end record claims this many entries instead of the true count.
    ZipBuilder& declare_entries(std::uint64_t count);

    std::vector<std::uint8_t> build() const;

private:
    std::vector<ZipEntry> entries_;
    std::optional<std::uint64_t> declared_entries_;
};

std::uint32_t crc32(std::string_view data);
// A raw deflate stream (fixed Huffman codes) of the data; runs of one byte become
// back-references, so repetitive data shrinks.
std::string deflate(std::string_view data);
// A raw deflate stream of `count` (at least 1) copies of `byte`, at two bits per
// 258 bytes: the highest ratio deflate allows, about 1032 to 1.
std::string deflate_run(char byte, std::uint64_t count);
// A bomb entry: `count` copies of one byte, declaring `declared_size` bytes.
ZipEntry bomb_entry(std::string name, std::uint64_t count, std::uint32_t declared_size);

}  // namespace corvane::core::import::testing
