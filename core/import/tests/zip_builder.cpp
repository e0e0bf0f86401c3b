/*
 * Writes ZIP archives in memory, with a small deflate encoder of its own. Entries are kept in the
 * order they were added; build() walks them once, appending header and data to the output while
 * collecting the central directory in a second string, then adds that directory and the end
 * records. Headers are filled from the entry's fields without checking them against the data,
 * which is what lets a test declare false values. Both deflate writers go through the same bit
 * packer; one encodes given data, the other computes a long run's stream straight from its length.
 */
#include "core/import/tests/zip_builder.hpp"

#include <array>
#include <limits>

namespace corvane::core::import::testing {
namespace {

// used_ counts the bits taken in the last byte, and 0 means the next bit starts a new byte. New
// bytes start as zero, so unused high bits at the end of a stream are zero padding. Writing 1 in
// one bit and then 1 in two bits gives the byte 0x03.
class BitWriter {
public:
    // `count` bits of `value`, lowest first, as deflate packs them.
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (used_ == 0) out_.push_back('\0');
            if ((value >> i) & 1u) out_.back() = static_cast<char>(out_.back() | (1 << used_));
            used_ = (used_ + 1) % 8;
        }
    }
    // A Huffman code goes highest bit first.
    void code(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits((value >> i) & 1u, 1);
    }
    // Empties the buffer but leaves used_ as it is, so one writer serves one stream.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    int used_ = 0;
};

// The fixed literal/length code.
void symbol(BitWriter& out, std::uint32_t value) {
    // Each range has its own code width and first code. 'A' is 65, so it goes out as 0x30 + 65 =
    // 0x71 in 8 bits; the end of block, 256, is seven zero bits.
    if (value < 144)
        out.code(0x30 + value, 8);
    else if (value < 256)
        out.code(0x190 + value - 144, 9);
    else if (value < 280)
        out.code(value - 256, 7);
    else
        out.code(0xC0 + value - 280, 8);
}

// Index i belongs to length symbol 257 + i, here and in kLengthExtra, so the two tables must stay
// aligned. Length 258 has a symbol of its own with no extra bits.
constexpr std::array<std::uint32_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// A copy of the previous byte, `length` (3 to 258) times.
void repeat_previous(BitWriter& out, std::uint32_t length) {
    // Searching from the top finds the largest base that fits. Length 100 stops at base 99, index
    // 22, giving symbol 279 and the remainder 1 in 4 extra bits. A length below 3 would match no
    // base, so callers must keep to the range.
    std::size_t i = kLengthBase.size() - 1;
    while (kLengthBase[i] > length) --i;
    symbol(out, 257 + static_cast<std::uint32_t>(i));
    out.bits(length - kLengthBase[i], kLengthExtra[i]);
    out.code(0, 5);  // distance 1
}

// The first byte goes out as a literal so that the copies have something to repeat. A copy needs
// at least 3 bytes, so a rest of 1 or 2 is written as literals: 261 bytes become a literal, a copy
// of 258 and two literals.
void run(BitWriter& out, unsigned char byte, std::uint64_t count) {
    if (count == 0) return;
    symbol(out, byte);
    std::uint64_t left = count - 1;
    while (left >= 3) {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 258));
        repeat_previous(out, length);
        left -= length;
    }
    for (; left > 0; --left) symbol(out, byte);
}

// Lowest byte first, as ZIP stores numbers; bits above the given width are dropped.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A size too large for its 4-byte field becomes the maximum instead of wrapping round to a small
// number.
std::uint32_t clamp32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The table is built on the first call and holds the effect of each byte value on the remainder.
// Empty input gives 0, as the two inversions cancel out.
std::uint32_t crc32(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data)
        crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Each pass takes the longest run of equal bytes, at least one, so the loop always advances. Empty
// data still yields a valid stream of header and end of block, the bytes 03 00.
std::string deflate(std::string_view data) {
    BitWriter out;
    out.bits(1, 1);  // final block
    out.bits(1, 2);  // fixed Huffman codes
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t j = i;
        while (j < data.size() && data[j] == data[i]) ++j;
        run(out, static_cast<unsigned char>(data[i]), j - i);
        i = j;
    }
    symbol(out, 256);
    return out.take();
}

std::string deflate_run(char byte, std::uint64_t count) {
    // One block with its own codes: the byte and the end of block take two bits,
    // a copy of 258 bytes at distance 1 takes two, so 258 bytes cost two bits.
    BitWriter out;
    out.bits(1, 1);   // final block
    out.bits(2, 2);   // dynamic Huffman codes
    // The count is sent less 257, and must reach 286 so that symbol 285, the copy of 258 bytes, is
    // included.
    out.bits(29, 5);  // 286 literal/length codes
    out.bits(0, 5);   // 1 distance code
    out.bits(14, 4);  // 18 code-length codes
    // Code lengths of the code-length alphabet, in its transmission order
    // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18 has 1 bit, 1 and 2 have 2.
    for (const int length : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2})
        out.bits(static_cast<std::uint32_t>(length), 3);
    // Their codes: 18 is 0, 1 is 10, 2 is 11.
    // Runs of 11 to 138 zero lengths (code 18), so the byte must lie in 11..244.
    const auto zeros = [&](std::uint32_t n) {
        while (n >= 11) {
            std::uint32_t take = std::min<std::uint32_t>(n, 138);
            // A rest of 1 to 10 could not be written with code 18, so this take is cut to leave
            // exactly 11: 140 becomes 129 and 11.
            if (n - take != 0 && n - take < 11) take = n - 11;
            out.code(0, 1);
            out.bits(take - 11, 7);
            n -= take;
        }
    };
    const auto unsigned_byte = static_cast<std::uint32_t>(static_cast<unsigned char>(byte));
    // The lengths follow symbol order. For 'A' that is 65 zeros, the byte, 190 zeros, the end of
    // block, 28 zeros for 257 to 284, and 285: 286 in all.
    zeros(unsigned_byte);
    out.code(3, 2);  // the byte: length 2
    zeros(255 - unsigned_byte);
    out.code(3, 2);  // end of block: length 2
    zeros(28);
    out.code(2, 2);  // length 258: length 1
    out.code(2, 2);  // distance 1: length 1
    // The literal/length codes: 285 is 0, the byte 10, end of block 11.
    out.code(2, 2);
    // The literal just written is the first copy, and the check for 0 keeps the subtraction from
    // wrapping. For 1000 bytes 999 are left: three copies of 258 and 225 literals.
    std::uint64_t left = count == 0 ? 0 : count - 1;
    // Two one-bit codes written at once: 0 for the length and 0 for the distance.
    for (; left >= 258; left -= 258) out.code(0, 2);  // length 258, distance 1
    for (; left > 0; --left) out.code(2, 2);
    out.code(3, 2);
    return out.take();
}

// 'A' lies within the byte range deflate_run needs. Only the stream is held in memory, about 1 MB
// for a count of 1 GiB.
ZipEntry bomb_entry(std::string name, std::uint64_t count, std::uint32_t declared_size) {
    ZipEntry entry{.name = std::move(name),
                   .stored = deflate_run('A', count),
                   .deflated = true,
                   .size = count};
    entry.declared_size = declared_size;
    return entry;  // the checksum is never reached: no reader may get that far
}

ZipBuilder& ZipBuilder::add(std::string name, std::string_view content) {
    return add(ZipEntry{.name = std::move(name),
                        .stored = std::string(content),
                        .size = content.size(),
                        .crc = crc32(content)});
}

ZipBuilder& ZipBuilder::add_deflated(std::string name, std::string_view content) {
    return add(ZipEntry{.name = std::move(name),
                        .stored = deflate(content),
                        .deflated = true,
                        .size = content.size(),
                        .crc = crc32(content)});
}

// Accepts the entry as it is, with no check for a repeated name.
ZipBuilder& ZipBuilder::add(ZipEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

// Changes only the end records; the directory still lists the entries really added.
ZipBuilder& ZipBuilder::declare_entries(std::uint64_t count) {
    declared_entries_ = count;
    return *this;
}

std::vector<std::uint8_t> ZipBuilder::build() const {
    std::string out;
    std::string directory;
    for (const ZipEntry& entry : entries_) {
        // Taken before the local header is written, since the directory record must point at that
        // header's first byte.
        const std::uint64_t offset = out.size();
        const std::uint32_t size = entry.declared_size.value_or(clamp32(entry.size));
        const std::uint32_t compressed =
            entry.declared_compressed_size.value_or(clamp32(entry.stored.size()));
        const std::uint16_t method = entry.deflated ? 8 : 0;
        // Local header and directory record share this stretch of fields in the same order, so a
        // declared size appears alike in both.
        const auto common_fields = [&](std::string& to) {
            put(to, 20, 2);  // version needed
            put(to, 0, 2);   // flags
            put(to, method, 2);
            put(to, 0, 2);       // time
            // The year since 1980 (45) sits above bit 8, the month (1) in bits 5 to 8 and the day
            // (1) in bits 0 to 4. A fixed date keeps the output the same for the same entries.
            put(to, 0x5A21, 2);  // date: 2025-01-01
            put(to, entry.crc, 4);
            put(to, compressed, 4);
            put(to, size, 4);
            put(to, entry.name.size(), 2);
            put(to, 0, 2);  // extra field
        };
        put(out, 0x04034b50, 4);
        common_fields(out);
        out += entry.name;
        out += entry.stored;

        put(directory, 0x02014b50, 4);
        put(directory, 0x031E, 2);  // made by: Unix, 3.0
        common_fields(directory);
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        put(directory, 0, 4);  // external attributes
        put(directory, offset, 4);
        directory += entry.name;
    }
    const std::uint64_t directory_offset = out.size();
    out += directory;
    const std::uint64_t count = declared_entries_.value_or(entries_.size());
    // The plain end record has 16 bits for the count, and 0xFFFF there sends the reader to the
    // Zip64 record. A declared count of 70000 brings this in even with few real entries.
    if (count >= 0xFFFF) {
        const std::uint64_t record = out.size();
        put(out, 0x06064b50, 4);
        // The bytes that follow this field in the record: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, directory.size(), 8);
        put(out, directory_offset, 8);
        // The locator, which a reader finds just before the end record, gives the offset of the
        // Zip64 record.
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, record, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    // Entries on this disk, then entries in total; equal because there is a single disk.
    put(out, std::min<std::uint64_t>(count, 0xFFFF), 2);
    put(out, std::min<std::uint64_t>(count, 0xFFFF), 2);
    put(out, directory.size(), 4);
    put(out, directory_offset, 4);
    put(out, 0, 2);
    return {out.begin(), out.end()};
}

}  // namespace corvane::core::import::testing
