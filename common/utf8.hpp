// UTF-8 by one rule everywhere (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). Each caller keeps its own answer to a fault: the JSON
// reader refuses the text, the JSON writer and the text helpers put one U+FFFD
// in place of each maximal ill-formed part (as the Unicode standard and the
// WHATWG decoder do), and a file name that breaks it is merely recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::common {

struct Utf8Scan {
    enum class Result : std::uint8_t { Valid, Invalid, Truncated };
    Result result;
    // Valid: the length of the character. Otherwise the bytes before the fault
    // (the longest start of a well-formed character; 0 when the first byte can
    // start none), so that a fault is reported at, or replaced up to, the byte
    // that breaks the rule.
    std::size_t length;
};

// Looks at the character whose first byte, at `p`, is not ASCII.
constexpr Utf8Scan scan_utf8(const char* p, const char* end) noexcept {
    const auto lead = static_cast<unsigned char>(*p);
    std::size_t continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {Utf8Scan::Result::Invalid, 0};
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        if (p + i == end) return {Utf8Scan::Result::Truncated, i};
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < low || c > high) return {Utf8Scan::Result::Invalid, i};
        low = 0x80;
        high = 0xBF;
    }
    return {Utf8Scan::Result::Valid, continuation + 1};
}

// Appends the UTF-8 form of a scalar value to any string type.
template <class Out>
void append_utf8(Out& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The U+FFFD that stands for each ill-formed part.
inline constexpr char32_t kReplacementCharacter = U'\uFFFD';
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// True when the whole text is well-formed.
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the scalar value at text[pos] and moves pos past it; a maximal
// ill-formed part decodes as U+FFFD. pos must be inside the text.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The text with each maximal ill-formed part replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace corvane::common
