/*
 * Creates random version 4 ids, reads ids from text, writes them as text and hashes them. Parsing
 * tries the plain hyphenated form first; whatever that refuses goes through a slower path that
 * also accepts 32 bare digits, braces and a URN prefix, and that produces the error messages. That
 * path checks every character and the layout before it converts a digit, so the conversion needs
 * no checks of its own. Printing gives the lowercase hyphenated form whichever form was read.
 */
#include "common/uuid.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/encoding.hpp"

namespace corvane::common {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

// The hyphenated form as stored and sent everywhere, without a single branch per
// digit; anything else (or any fault) takes the general path.
std::optional<Uuid> parse_canonical(std::string_view text) {
    // The length is tested first, so the fixed positions below are within the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    static constexpr std::size_t kPairs[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                               19, 21, 24, 26, 28, 30, 32, 34};
    Uuid id;
    // Collects the sign of each digit value: hex_digit_value is below zero for a character that is
    // no hex digit, and one negative value keeps the result negative through every OR.
    int invalid = 0;
    for (std::size_t n = 0; n < 16; ++n) {
        const int high = hex_digit_value(text[kPairs[n]]);
        const int low = hex_digit_value(text[kPairs[n] + 1]);
        invalid |= high | low;
        id.bytes[n] = static_cast<std::uint8_t>((high << 4) | low);
    }
    if (invalid < 0) return std::nullopt;
    return id;
}

// The position alone locates the fault; the text itself is never quoted, since an
// error message may end up in a log.
std::string invalid_character(std::size_t index) {
    return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
           "at " +
           std::to_string(index + 1);
}

}  // namespace

std::expected<Uuid, RandomError> Uuid::generate_v4() {
    Uuid id;
    if (auto filled = fill_random(id.bytes); !filled) {
        return std::unexpected(filled.error());
    }
    // Overwrites six of the 128 bits: 0xff becomes 0x4f here and 0xbf below.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

Uuid Uuid::new_v4() {
    auto id = generate_v4();
    if (!id) {
        std::fprintf(stderr, "no randomness from the operating system (errno %d)\n",
                     id.error().os_error);
        std::abort();
    }
    return *id;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    if (auto fast = parse_canonical(text)) return *fast;
    std::string_view body = text;
    std::size_t offset = 0;
    bool wrapped = false;
    if (text.starts_with(kUrnPrefix)) {
        body.remove_prefix(kUrnPrefix.size());
        // Keeps reported positions relative to the whole text, prefix included: a bad first
        // character after the prefix is reported at 10.
        offset = kUrnPrefix.size();
        wrapped = true;
    } else if (text.starts_with('{')) {
        if (!text.ends_with('}') || text.size() < 2) {
            return std::unexpected("invalid format: an opening `{` needs a closing `}`");
        }
        body = text.substr(1, text.size() - 2);
        offset = 1;
        wrapped = true;
    }

    bool hyphenated = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '-') {
            hyphenated = true;
        } else if (hex_digit_value(body[i]) < 0) {
            return std::unexpected(invalid_character(offset + i));
        }
    }

    // Braces and the URN prefix only ever enclose the hyphenated form.
    if (!hyphenated && !wrapped) {
        if (body.size() != 32) {
            return std::unexpected("invalid length: expected length 32 for simple format, found " +
                                   std::to_string(body.size()));
        }
    } else {
        std::size_t groups = 0;
        std::size_t start = 0;
        while (true) {
            // find returns npos for the last group, and min turns that into the end of the body.
            const std::size_t end = std::min(body.find('-', start), body.size());
            // The test on groups guards the table: a sixth group is only counted and then refused
            // by the count below.
            if (groups < 5 && end - start != kGroupLengths[groups]) {
                return std::unexpected("invalid group length in group " +
                                       std::to_string(groups + 1) + ": expected " +
                                       std::to_string(kGroupLengths[groups]) + ", found " +
                                       std::to_string(end - start));
            }
            ++groups;
            if (end == body.size()) break;
            start = end + 1;
        }
        if (groups != 5) {
            return std::unexpected("invalid group count: expected 5, found " +
                                   std::to_string(groups));
        }
    }

    Uuid id;
    std::size_t n = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '-') continue;
        const int high = hex_digit_value(body[i]);
        // Reading one ahead stays within the pair, because the checks above leave groups of even
        // length, or 32 digits without hyphens.
        const int low = hex_digit_value(body[i + 1]);
        id.bytes[n++] = static_cast<std::uint8_t>((high << 4) | low);
        ++i;
    }
    return id;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters with the hyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

bool Uuid::is_nil() const noexcept {
    for (std::uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace corvane::common

std::size_t std::hash<corvane::common::Uuid>::operator()(
    const corvane::common::Uuid& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // Copies in the machine's own byte order, so the hash can differ between platforms and is no
    // value to store.
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    // Ids are mostly random, but a fixed or sequential one must still spread.
    std::uint64_t h = high ^ (low + 0x9e3779b97f4a7c15ull + (high << 6) + (high >> 2));
    h ^= h >> 33;
    h *= 0xff51afccd6ed558dull;
    // The multiplication carries differences only upwards, so this shift brings them back to the
    // low bits.
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}
