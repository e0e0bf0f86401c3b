#include "vault/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "common/utf8.hpp"

namespace corvane::vault {

// One U+FFFD per maximal ill-formed part, as the WHATWG decoder does, so hosts
// read the same here as in a browser.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    return common::next_code_point(text, pos);
}

void append_utf8(std::string& out, char32_t c) { common::append_utf8(out, c); }

bool is_valid_utf8(std::string_view text) noexcept { return common::is_valid_utf8(text); }

std::string sanitize_utf8(std::string_view text) { return common::sanitize_utf8(text); }

namespace {

bool ascii_white_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Decodes the scalar value that ends just before text[end].
char32_t previous_code_point(std::string_view text, std::size_t& end) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(s, 0, i, c);
    end = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto c = static_cast<unsigned char>(text[begin]);
        if (c < 0x80) {
            if (!ascii_white_space(c)) break;
            ++begin;
            continue;
        }
        std::size_t next = begin;
        if (!u_isUWhiteSpace(static_cast<UChar32>(next_code_point(text, next)))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const auto c = static_cast<unsigned char>(text[end - 1]);
        if (c < 0x80) {
            if (!ascii_white_space(c)) break;
            --end;
            continue;
        }
        std::size_t prev = end;
        if (!u_isUWhiteSpace(static_cast<UChar32>(previous_code_point(text, prev)))) break;
        if (prev < begin) break;
        end = prev;
    }
    return text.substr(begin, end - begin);
}

namespace {

// ICU works in UTF-16: convert, map with the root locale, convert back. The text
// is returned unchanged if ICU refuses.
template <class Map>
std::string map_case_icu(std::string_view text, Map map) {
    const std::string clean = sanitize_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, clean.data(), static_cast<std::int32_t>(clean.size()),
                  &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> source(static_cast<std::size_t>(units) + 1);
    u_strFromUTF8(source.data(), static_cast<std::int32_t>(source.size()), &units, clean.data(),
                  static_cast<std::int32_t>(clean.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    // Case mapping grows a text by at most three units per unit.
    std::vector<UChar> mapped(static_cast<std::size_t>(units) * 3 + 1);
    status = U_ZERO_ERROR;
    const std::int32_t mapped_units =
        map(mapped.data(), static_cast<std::int32_t>(mapped.size()), source.data(), units, &status);
    if (U_FAILURE(status)) return std::string(text);
    std::int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, mapped.data(), mapped_units, &status);
    std::string result(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), bytes, &bytes, mapped.data(), mapped_units, &status);
    if (U_FAILURE(status)) return std::string(text);
    return result;
}

bool is_ascii(std::string_view text) noexcept {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return map_case_icu(text, [](UChar* out, std::int32_t capacity, const UChar* in,
                                 std::int32_t length, UErrorCode* status) {
        return u_strToLower(out, capacity, in, length, "", status);
    });
}

std::string to_upper_full(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    return map_case_icu(text, [](UChar* out, std::int32_t capacity, const UChar* in,
                                 std::int32_t length, UErrorCode* status) {
        return u_strToUpper(out, capacity, in, length, "", status);
    });
}

bool is_uppercase(char32_t c) noexcept { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }

std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++count;
    }
    return count;
}

}  // namespace corvane::vault
