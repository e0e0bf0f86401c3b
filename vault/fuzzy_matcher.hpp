// The fuzzy text matcher behind item search: a query matches a text when its
// characters occur in the text in order; the score says how well.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::vault {

// What a search keeps of each text so that most texts that cannot match are
// passed over without being read: which folded ASCII characters occur (one bit
// each, folded modulo 63, so bits may be shared), which of them occur where a
// match earns a bonus (a word start or a case change), and whether the text is
// all ASCII. A text with other characters gets every bit in both, since its
// letters may fold to any ASCII letter.
struct TextFilter {
    std::uint64_t mask = ~std::uint64_t{0};
    std::uint64_t starts = ~std::uint64_t{0};
    bool ascii = false;
};

TextFilter text_filter(std::string_view text) noexcept;

// One whole query as a single atom: spaces are ordinary characters and no
// character is special. Smart case (a query without upper-case letters ignores
// case) and smart normalisation (a query without accented Latin letters lets
// accented letters in the text match their plain letters).
//
// Scoring (higher is better, at most 65535, the same for the same inputs):
// - every matched character earns kMatch;
// - a match at the start of the text or after white space earns the boundary
//   bonus 10, after one of the delimiters / , : ; | the bonus 9, and an upper-case
//   letter right after a lower-case one (a case change inside a word) 7; the
//   query's first character counts its bonus twice; nothing else depends on where
//   in the text a match lies;
// - a gap between two matched characters costs 3, plus 1 for each further
//   skipped character;
// - a character matched right after the previous one continues a run: it earns
//   the largest of the run's first bonus, its own bonus and 4, so a run keeps the
//   weight of the word start it began at; a run that ends where the word ends (at
//   the end of the text, or before a character that is not a letter or digit)
//   earns 2 more for its last character.
// So a whole word beats a word prefix, a word prefix beats the same letters
// scattered, and the best-scoring placement of the query is the one that counts.
// A score below zero (long gaps) is reported as 0, still a match.
//
// Not safe for concurrent use: it keeps scratch buffers between calls.
class FuzzyMatcher {
public:
    explicit FuzzyMatcher(std::string_view query);

    std::optional<std::uint16_t> score(std::string_view text);
    // The same score for a text whose filter is known; nothing is scored when the
    // filter shows that the text lacks one of the query's characters.
    std::optional<std::uint16_t> score(std::string_view text, const TextFilter& filter);
    // False only when a text with this filter cannot match.
    bool may_match(const TextFilter& filter) const noexcept {
        return (filter.mask & required_) == required_;
    }
    // No text with this filter scores more: a search that already holds enough
    // better hits skips the text unscored.
    std::uint16_t best_possible(const TextFilter& filter) const noexcept {
        return (filter.starts & first_bit_) != 0   ? best_with_start_
               : (filter.starts & rest_bits_) != 0 ? best_with_later_start_
                                                   : best_without_start_;
    }

    static constexpr int kMatch = 16;
    static constexpr int kBoundaryWhite = 10;
    static constexpr int kBoundaryDelimiter = 9;
    static constexpr int kCaseChange = 7;
    static constexpr int kFirstCharMultiplier = 2;
    static constexpr int kGapStart = 3;
    static constexpr int kGapExtension = 1;
    static constexpr int kConsecutive = 4;
    static constexpr int kWordEnd = 2;

private:
    struct Cell {
        std::uint32_t pos;
        std::int32_t score;
        std::int32_t run;
    };

    std::optional<std::uint16_t> score_ascii(std::string_view text);
    std::optional<std::uint16_t> score_unicode(std::string_view text);
    // Best placement over positions_ within first_..last_; classes of the text's
    // characters come from class_at.
    template <class ClassAt>
    std::optional<std::uint16_t> align(std::size_t length, ClassAt class_at);

    std::u32string pattern_;            // folded as the text will be
    std::vector<std::size_t> slot_of_;  // pattern index -> distinct-character slot
    std::u32string distinct_;           // the distinct pattern characters
    bool ignore_case_ = true;
    bool normalize_ = true;
    bool ascii_pattern_ = true;
    std::uint64_t required_ = 0;  // filter bits every matching text has
    // The filter bits of the first pattern character and of the others, and the
    // highest score a text can reach when the first, only a later one, or none
    // of them may earn a bonus.
    std::uint64_t first_bit_ = 0;
    std::uint64_t rest_bits_ = 0;
    std::uint16_t best_with_start_ = 0;
    std::uint16_t best_with_later_start_ = 0;
    std::uint16_t best_without_start_ = 0;
    // For ASCII texts: byte -> folded byte, and folded byte -> slot + 1 (0: none).
    std::array<std::uint8_t, 128> fold_{};
    std::array<std::uint8_t, 128> slot_{};
    // For ASCII texts: per pattern character, the two bytes that match it (the
    // same byte twice when only one does).
    std::vector<std::array<std::uint8_t, 2>> targets_;

    // Scratch, reused between texts.
    std::vector<std::uint8_t> classes_;
    std::vector<std::vector<std::uint32_t>> positions_;  // per slot, ascending
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> last_;
    std::vector<Cell> previous_;
    std::vector<Cell> current_;
};

}  // namespace corvane::vault
