// The framework's one UTF-8 rule (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), shared by the reader, which refuses text that breaks
// it, and the writer, which must never emit text that its own reader refuses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::common::json {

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

}  // namespace corvane::common::json
