/*
 * Encodes CBOR items by appending to one growing byte vector. Each item starts with a head from
 * `head`; strings then append their raw bytes, while a map writes its head alone, so the caller
 * must follow it with exactly the number of pairs announced.
 */
#include "desktop/services/cbor_writer.hpp"

namespace corvane::desktop::passkey {

namespace {
constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kBytes = 2;
constexpr std::uint8_t kText = 3;
constexpr std::uint8_t kMap = 5;
}  // namespace

// Arguments below 24 sit in the low five bits of the first byte. Larger ones follow it big-endian
// in 1, 2, 4 or 8 bytes, announced by 24 to 27: a text of 300 bytes starts 0x79 0x01 0x2c.
void CborWriter::head(std::uint8_t major, std::uint64_t argument) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    if (argument < 24) {
        data_.push_back(static_cast<std::uint8_t>(type | argument));
        return;
    }
    int width = 8;
    std::uint8_t info = 27;
    if (argument <= 0xff) {
        width = 1;
        info = 24;
    } else if (argument <= 0xffff) {
        width = 2;
        info = 25;
    } else if (argument <= 0xffffffff) {
        width = 4;
        info = 26;
    }
    data_.push_back(static_cast<std::uint8_t>(type | info));
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        data_.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
}

void CborWriter::integer(std::int64_t value) {
    if (value >= 0) {
        head(kUnsigned, static_cast<std::uint64_t>(value));
    } else {
        // -1 - n without overflow for the smallest value.
        head(kNegative, static_cast<std::uint64_t>(-(value + 1)));
    }
}

void CborWriter::bytes(std::span<const std::uint8_t> value) {
    head(kBytes, value.size());
    data_.insert(data_.end(), value.begin(), value.end());
}

void CborWriter::text(std::string_view value) {
    head(kText, value.size());
    data_.insert(data_.end(), value.begin(), value.end());
}

void CborWriter::map(std::uint64_t pairs) { head(kMap, pairs); }

std::vector<std::uint8_t> none_attestation_object(std::span<const std::uint8_t> auth_data) {
    CborWriter out;
    // The count must match the three key-value pairs written below.
    out.map(3);
    out.text("fmt");
    out.text("none");
    out.text("attStmt");
    out.map(0);
    out.text("authData");
    out.bytes(auth_data);
    return out.take();
}

}  // namespace corvane::desktop::passkey
