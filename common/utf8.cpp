/*
 * Checks, decodes and repairs UTF-8, leaving every non-ASCII character to scan_utf8, so that
 * checking and repairing agree on what is well-formed.
 */
#include "common/utf8.hpp"

namespace corvane::common {

bool is_valid_utf8(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // ASCII must be handled here, since scan_utf8 reports such a byte as invalid.
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const Utf8Scan scan = scan_utf8(p, end);
        if (scan.result != Utf8Scan::Result::Valid) return false;
        p += scan.length;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    const char* p = text.data() + pos;
    const Utf8Scan scan = scan_utf8(p, text.data() + text.size());
    if (scan.result != Utf8Scan::Result::Valid) {
        // A length of 0 must still consume a byte, or the loop in sanitize_utf8 would never end.
        pos += scan.length == 0 ? 1 : scan.length;
        return kReplacementCharacter;
    }
    pos += scan.length;
    // The scan has checked every byte, so only the payload bits remain to be read.
    char32_t cp = static_cast<char32_t>(lead) & (char32_t{0x7F} >> scan.length);
    // For E2 82 AC the mask is 0x7F >> 3 = 0x0F, so cp goes 0x2, 0x82, 0x20AC.
    for (std::size_t i = 1; i < scan.length; ++i)
        cp = (cp << 6) | (static_cast<char32_t>(static_cast<unsigned char>(p[i])) & 0x3F);
    return cp;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, next_code_point(text, pos));
    return out;
}

}  // namespace corvane::common
