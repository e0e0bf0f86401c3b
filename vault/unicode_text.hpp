// Unicode helpers shared by site matching, summaries and search: UTF-8 decoding,
// White_Space trimming and full case mapping, all by ICU's character data.
#pragma once

#include <string>
#include <string_view>

namespace corvane::vault {

// Decodes the scalar value at text[pos] and advances pos past it. An ill-formed
// sequence decodes as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of c.
void append_utf8(std::string& out, char32_t c);

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// The text with ill-formed sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Strips characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

// Full Unicode lower-case mapping (root locale), so one character may become
// several, as the capital I with dot above does.
std::string to_lower_full(std::string_view text);
// Full Unicode upper-case mapping (root locale): the sharp s becomes "SS".
std::string to_upper_full(std::string_view text);
// The Unicode Uppercase property (letters of category Lu and a few others).
bool is_uppercase(char32_t c) noexcept;

// Number of scalar values in text.
std::size_t count_code_points(std::string_view text) noexcept;

}  // namespace corvane::vault
