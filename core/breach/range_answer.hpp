// Reading an answer of the breach range service: one "SUFFIX:COUNT" line per hash
// suffix of the asked prefix, padding entries (count 0) among them. The answer comes
// from outside and may be hostile or broken, so anything that is not such a list is
// an error, never "not breached".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::core::breach {

// A password key is 40 hexadecimal digits: the first 5 are asked for, the other 35
// are looked for in the answer.
inline constexpr std::size_t kPrefixLength = 5;
inline constexpr std::size_t kSuffixLength = 35;

// The service answers some tens of kilobytes; more than this is not an answer.
inline constexpr std::size_t kMaxRangeAnswerBytes = 1024 * 1024;

// The count of the first line whose suffix equals `suffix` regardless of letter
// case, 0 when no line holds it. Every line, once trimmed of white space, must be
// empty or 35 hexadecimal digits, ":", and a decimal count of 32 bits (white space
// and one "+" allowed before it), and at least one line must hold an entry. The
// error says which line broke the form, without quoting it.
std::expected<std::uint32_t, std::string> count_in_range_answer(std::string_view body,
                                                                std::string_view suffix);

}  // namespace corvane::core::breach
