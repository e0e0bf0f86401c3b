// The bytes a JSON string holds as they are: ASCII from the space up, except the
// quote and the backslash. The reader and the writer both skip runs of them
// sixteen at a time.
#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::common::json::detail {

inline constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

#if defined(__SSE2__)
// A bit for each of the sixteen bytes that is not plain (a signed byte below the
// space is a control character or a non-ASCII one).
inline unsigned not_plain16(__m128i bytes) noexcept {
    const __m128i marked = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8(' ')));
    return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

// The first byte at or after `p` that is not plain, or `end`.
inline const char* skip_plain(const char* p, const char* const end) noexcept {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned mask = not_plain16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

}  // namespace corvane::common::json::detail
