/*
 * Walks the body once, line by line, checking the form of each line and looking for the suffix at
 * the same time. A match does not end the loop, so a broken line further down still turns the
 * result into an error. The part after the colon goes through read_count, whose empty result is
 * reported the same way as a bad suffix.
 */
#include "core/breach/range_answer.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "common/encoding.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::breach {
namespace {

std::optional<std::uint32_t> read_count(std::string_view text) {
    // One plus is dropped: "+7" reads as 7, while "++7" leaves a sign for the digit loop to
    // refuse.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // Digits alone can still overflow: 4294967295 is read, 4294967296 gives no count.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return count;
}

}  // namespace

std::expected<std::uint32_t, std::string> count_in_range_answer(std::string_view body,
                                                                std::string_view suffix) {
    if (body.size() > kMaxRangeAnswerBytes) return std::unexpected("the answer is too large");
    std::optional<std::uint32_t> found;
    std::size_t entries = 0;
    std::size_t line_number = 0;
    std::size_t start = 0;
    // With "<=", an empty body or one ending in a newline yields a last empty line, which is
    // skipped.
    while (start <= body.size()) {
        const std::size_t newline = body.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? body.size() : newline;
        const std::string_view line = vault::trim_white_space(body.substr(start, end - start));
        ++line_number;
        start = end + 1;
        if (line.empty()) continue;
        const auto broken = [&] {
            return std::unexpected("line " + std::to_string(line_number) +
                                   " of the answer is not a hash suffix and a count");
        };
        // The first ":" must follow 35 hexadecimal digits, which hold none.
        if (line.size() <= kSuffixLength || line[kSuffixLength] != ':') return broken();
        // Once a count is found later duplicates cannot match, so the first one wins. The length
        // test also keeps suffix[i] within bounds.
        bool same = !found && suffix.size() == kSuffixLength;
        // Every line of every answer passes through here, some 800 per range: digits by
        // table, compared by value, so that case does not matter.
        for (std::size_t i = 0; i < kSuffixLength; ++i) {
            const int digit = common::hex_digit_value(line[i]);
            if (digit < 0) return broken();
            same = same && digit == common::hex_digit_value(suffix[i]);
        }
        const auto count = read_count(vault::trim_white_space(line.substr(kSuffixLength + 1)));
        if (!count) return broken();
        ++entries;
        if (same) found = *count;
    }
    if (entries == 0) return std::unexpected("the answer holds no hash suffixes");
    return found.value_or(0);
}

}  // namespace corvane::core::breach
