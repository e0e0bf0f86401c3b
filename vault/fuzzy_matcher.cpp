#include "vault/fuzzy_matcher.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "vault/unicode_text.hpp"

namespace corvane::vault {
namespace {

enum Class : std::uint8_t { kWhite, kDelimiter, kLower, kUpper, kWordOther, kNonWord };

constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min() / 2;

Class ascii_class(unsigned char c) noexcept {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return kWhite;
    if (c == '/' || c == ',' || c == ':' || c == ';' || c == '|') return kDelimiter;
    if (c >= 'a' && c <= 'z') return kLower;
    if (c >= 'A' && c <= 'Z') return kUpper;
    if (c >= '0' && c <= '9') return kWordOther;
    return kNonWord;
}

Class unicode_class(char32_t c) noexcept {
    if (c < 0x80) return ascii_class(static_cast<unsigned char>(c));
    const auto u = static_cast<UChar32>(c);
    if (u_isUWhiteSpace(u)) return kWhite;
    if (u_isULowercase(u)) return kLower;
    if (u_isUUppercase(u)) return kUpper;
    if (u_isalnum(u)) return kWordOther;
    return kNonWord;
}

// Plain letters for the accented Latin letters (Latin-1 Supplement, Latin
// Extended-A and -B, Latin Extended Additional), from their canonical
// decompositions; letters without one, such as ø or ß, stay themselves.
class LatinBase {
public:
    LatinBase() {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
        fill(nfd, status, 0x00C0, low_);
        fill(nfd, status, 0x1E00, high_);
    }
    char32_t operator()(char32_t c) const noexcept {
        if (c >= 0x00C0 && c < 0x0250) return low_[c - 0x00C0];
        if (c >= 0x1E00 && c < 0x1F00) return high_[c - 0x1E00];
        return c;
    }

private:
    template <std::size_t N>
    static void fill(const UNormalizer2* nfd, UErrorCode status, char32_t begin,
                     std::array<char32_t, N>& table) {
        for (std::size_t i = 0; i < N; ++i) {
            const char32_t c = begin + static_cast<char32_t>(i);
            char32_t base = c;
            if (U_SUCCESS(status)) {
                UChar buffer[16];
                UErrorCode error = U_ZERO_ERROR;
                const std::int32_t length =
                    unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buffer, 16, &error);
                if (U_SUCCESS(error) && length > 0 && buffer[0] < 0x80 &&
                    ((buffer[0] >= 'a' && buffer[0] <= 'z') ||
                     (buffer[0] >= 'A' && buffer[0] <= 'Z'))) {
                    base = buffer[0];
                }
            }
            table[i] = base;
        }
    }
    std::array<char32_t, 0x0250 - 0x00C0> low_{};
    std::array<char32_t, 0x1F00 - 0x1E00> high_{};
};

const LatinBase& latin_base() {
    static const LatinBase table;
    return table;
}

// Eight bytes at a time: this runs over every search text on every keystroke.
bool is_ascii(std::string_view text) noexcept {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

char32_t simple_lower(char32_t c) noexcept {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// ASCII is folded to lower case, then to one of 63 bits; bit 63 stands for a
// character outside ASCII, which only a text with such characters can match.
constexpr std::uint64_t filter_bit(char32_t folded) noexcept {
    if (folded >= 0x80) return std::uint64_t{1} << 63;
    const char32_t lower = folded >= 'A' && folded <= 'Z' ? folded - 'A' + 'a' : folded;
    return std::uint64_t{1} << (lower % 63);
}

// Eight bytes at a time, since every search runs this over every search text: the
// first position in [from, end) holding byte a or b, or `end`.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of each byte of v that is zero, and no other bit.
constexpr std::uint64_t zero_bytes(std::uint64_t v) noexcept {
    return ~(((v & kLow7) + kLow7) | v | kLow7);
}

std::size_t find_forward(const std::uint8_t* s, std::size_t from, std::size_t end, std::uint8_t a,
                         std::uint8_t b) noexcept {
    std::size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t wa = a * kOnes;
        const std::uint64_t wb = b * kOnes;
        for (; i + 8 <= end; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, s + i, 8);
            const std::uint64_t hits = zero_bytes(word ^ wa) | zero_bytes(word ^ wb);
            if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits) >> 3);
        }
    }
    for (; i < end; ++i) {
        if (s[i] == a || s[i] == b) return i;
    }
    return end;
}

// The last position in [begin, end) holding byte a or b, or `end`.
std::size_t find_backward(const std::uint8_t* s, std::size_t begin, std::size_t end, std::uint8_t a,
                          std::uint8_t b) noexcept {
    std::size_t i = end;
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t wa = a * kOnes;
        const std::uint64_t wb = b * kOnes;
        while (i >= begin + 8) {
            i -= 8;
            std::uint64_t word = 0;
            std::memcpy(&word, s + i, 8);
            const std::uint64_t hits = zero_bytes(word ^ wa) | zero_bytes(word ^ wb);
            if (hits != 0) return i + 7 - static_cast<std::size_t>(std::countl_zero(hits) >> 3);
        }
    }
    while (i > begin) {
        --i;
        if (s[i] == a || s[i] == b) return i;
    }
    return end;
}

}  // namespace

TextFilter text_filter(std::string_view text) noexcept {
    std::uint64_t mask = 0;
    std::uint64_t starts = 0;
    Class before = kWhite;  // the start of the text counts as a word start
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return TextFilter{};
        const std::uint64_t bit = filter_bit(byte);
        const Class cls = ascii_class(byte);
        mask |= bit;
        // Where a match earns a bonus, as align's bonus_at gives it.
        if (before == kWhite || before == kDelimiter || (before == kLower && cls == kUpper))
            starts |= bit;
        before = cls;
    }
    return TextFilter{.mask = mask, .starts = starts, .ascii = true};
}

FuzzyMatcher::FuzzyMatcher(std::string_view query) {
    std::u32string raw;
    std::size_t pos = 0;
    while (pos < query.size()) raw.push_back(next_code_point(query, pos));
    const LatinBase& base = latin_base();
    for (char32_t c : raw) {
        if (simple_lower(c) != c) ignore_case_ = false;
        if (base(c) != c) normalize_ = false;
    }
    for (char32_t c : raw) pattern_.push_back(ignore_case_ ? simple_lower(c) : c);
    for (char32_t c : pattern_) {
        auto slot = distinct_.find(c);
        if (slot == std::u32string::npos) {
            slot = distinct_.size();
            distinct_.push_back(c);
        }
        slot_of_.push_back(slot);
        if (c >= 0x80) ascii_pattern_ = false;
        required_ |= filter_bit(c);
    }
    if (!pattern_.empty()) {
        first_bit_ = filter_bit(pattern_[0]);
        for (std::size_t j = 1; j < pattern_.size(); ++j) rest_bits_ |= filter_bit(pattern_[j]);
        // Each character earns kMatch and at most one bonus; the first counts its
        // bonus twice, and one that continues a run earns at most the largest bonus
        // the run met (or kConsecutive) and kWordEnd. A gap costs more than a word
        // end earns, so no placement beats these sums.
        const int bonus = std::max({kBoundaryWhite, kBoundaryDelimiter, kCaseChange});
        const auto best = [m = static_cast<int>(pattern_.size())](int first, int later) {
            const int run = std::max({first, later, kConsecutive});
            return static_cast<std::uint16_t>(std::clamp(
                m * kMatch + first * kFirstCharMultiplier + (m - 1) * (run + kWordEnd), 0, 65535));
        };
        best_with_start_ = best(bonus, bonus);
        best_with_later_start_ = best(0, bonus);
        best_without_start_ = best(0, 0);
    }
    positions_.resize(distinct_.size());
    first_.resize(pattern_.size());
    last_.resize(pattern_.size());
    for (std::size_t b = 0; b < fold_.size(); ++b) {
        fold_[b] =
            static_cast<std::uint8_t>(ignore_case_ ? simple_lower(static_cast<char32_t>(b)) : b);
    }
    if (ascii_pattern_) {
        for (std::size_t slot = 0; slot < distinct_.size(); ++slot) {
            slot_[distinct_[slot]] = static_cast<std::uint8_t>(slot + 1);
        }
        // The text bytes that fold to each pattern character: the character, and
        // its upper-case letter when case is ignored.
        for (const char32_t c : pattern_) {
            std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(c),
                                              static_cast<std::uint8_t>(c)};
            for (std::size_t b = 0; b < fold_.size(); ++b) {
                if (fold_[b] == c && b != c) bytes[1] = static_cast<std::uint8_t>(b);
            }
            targets_.push_back(bytes);
        }
    }
}

std::optional<std::uint16_t> FuzzyMatcher::score(std::string_view text) {
    if (pattern_.empty()) return std::uint16_t{0};
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (is_ascii(text)) {
        // Folding keeps ASCII in ASCII, so a query with other characters cannot
        // match; accents only matter when the text has some.
        if (!ascii_pattern_) return std::nullopt;
        return score_ascii(text);
    }
    return score_unicode(text);
}

std::optional<std::uint16_t> FuzzyMatcher::score(std::string_view text, const TextFilter& filter) {
    if (pattern_.empty()) return std::uint16_t{0};
    if (!may_match(filter)) return std::nullopt;
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (filter.ascii) {
        if (!ascii_pattern_) return std::nullopt;
        return score_ascii(text);
    }
    return score_unicode(text);
}

std::optional<std::uint16_t> FuzzyMatcher::score_ascii(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const std::size_t m = pattern_.size();
    // Leftmost placement first: most texts fail here after one cheap pass.
    for (std::size_t j = 0, from = 0; j < m; ++j) {
        const std::size_t at = find_forward(s, from, n, targets_[j][0], targets_[j][1]);
        if (at == n) return std::nullopt;
        first_[j] = static_cast<std::uint32_t>(at);
        from = at + 1;
    }
    if (m == 1) {
        // One character: the best placement is simply its best-placed occurrence,
        // and nothing beats the start of a word.
        int best = 0;
        for (std::size_t i = first_[0]; i < n && best < kBoundaryWhite; ++i) {
            if (fold_[s[i]] != pattern_[0]) continue;
            int bonus = 0;
            if (i == 0) {
                bonus = kBoundaryWhite;
            } else {
                const Class before = ascii_class(s[i - 1]);
                if (before == kWhite) {
                    bonus = kBoundaryWhite;
                } else if (before == kDelimiter) {
                    bonus = kBoundaryDelimiter;
                } else if (before == kLower && ascii_class(s[i]) == kUpper) {
                    bonus = kCaseChange;
                }
            }
            best = std::max(best, bonus);
        }
        return static_cast<std::uint16_t>(kMatch + best * kFirstCharMultiplier);
    }
    // Rightmost placement: each character at its last place before the next one's.
    // It exists, since the leftmost placement does.
    for (std::size_t j = m, end = n; j-- > 0;) {
        const std::size_t at = find_backward(s, first_[0], end, targets_[j][0], targets_[j][1]);
        last_[j] = static_cast<std::uint32_t>(at);
        end = at;
    }
    for (auto& list : positions_) list.clear();
    for (std::size_t i = first_[0]; i <= last_[m - 1]; ++i) {
        const std::uint8_t slot = slot_[fold_[s[i]]];
        if (slot != 0) positions_[slot - 1].push_back(static_cast<std::uint32_t>(i));
    }
    return align(n, [s](std::size_t pos) { return ascii_class(s[pos]); });
}

std::optional<std::uint16_t> FuzzyMatcher::score_unicode(std::string_view text) {
    classes_.clear();
    for (auto& list : positions_) list.clear();
    const LatinBase& base = latin_base();
    std::size_t pos = 0;
    std::uint32_t index = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        Class cls = kNonWord;
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            c = byte;
            cls = ascii_class(byte);
            ++pos;
        } else {
            c = next_code_point(text, pos);
            cls = unicode_class(c);
        }
        classes_.push_back(cls);
        char32_t folded = ignore_case_ ? simple_lower(c) : c;
        if (normalize_) folded = base(folded);
        for (std::size_t slot = 0; slot < distinct_.size(); ++slot) {
            if (distinct_[slot] == folded) {
                positions_[slot].push_back(index);
                break;
            }
        }
        ++index;
    }
    const std::size_t m = pattern_.size();
    for (std::size_t j = 0; j < m; ++j) {
        const auto& list = positions_[slot_of_[j]];
        const auto it =
            j == 0 ? list.begin() : std::upper_bound(list.begin(), list.end(), first_[j - 1]);
        if (it == list.end()) return std::nullopt;
        first_[j] = *it;
    }
    for (std::size_t j = m; j-- > 0;) {
        const auto& list = positions_[slot_of_[j]];
        if (j + 1 == m) {
            last_[j] = list.back();
            continue;
        }
        const auto it = std::lower_bound(list.begin(), list.end(), last_[j + 1]);
        last_[j] = *std::prev(it);  // exists: first_[j] < first_[j + 1] <= last_[j + 1]
    }
    return align(classes_.size(),
                 [this](std::size_t at) { return static_cast<Class>(classes_[at]); });
}

template <class ClassAt>
std::optional<std::uint16_t> FuzzyMatcher::align(std::size_t length, ClassAt class_at) {
    const auto bonus_at = [&](std::size_t pos) -> int {
        if (pos == 0) return kBoundaryWhite;
        const Class before = class_at(pos - 1);
        if (before == kWhite) return kBoundaryWhite;
        if (before == kDelimiter) return kBoundaryDelimiter;
        if (before == kLower && class_at(pos) == kUpper) return kCaseChange;
        return 0;
    };
    const auto word_ends_after = [&](std::size_t pos) {
        if (pos + 1 >= length) return true;
        const Class next = class_at(pos + 1);
        return next == kWhite || next == kDelimiter || next == kNonWord;
    };
    const std::size_t m = pattern_.size();

    previous_.clear();
    {
        const auto& list = positions_[slot_of_[0]];
        for (auto it = std::lower_bound(list.begin(), list.end(), first_[0]);
             it != list.end() && *it <= last_[0]; ++it) {
            const int bonus = bonus_at(*it);
            previous_.push_back(
                {.pos = *it, .score = kMatch + bonus * kFirstCharMultiplier, .run = bonus});
        }
    }
    for (std::size_t j = 1; j < m; ++j) {
        current_.clear();
        const auto& list = positions_[slot_of_[j]];
        std::size_t k = 0;
        std::int32_t best_gap = kNone;  // best earlier cell at least two places back
        for (auto it = std::lower_bound(list.begin(), list.end(), first_[j]);
             it != list.end() && *it <= last_[j]; ++it) {
            const std::uint32_t pos = *it;
            while (k < previous_.size() && previous_[k].pos + 2 <= pos) {
                best_gap = std::max(
                    best_gap, previous_[k].score +
                                  static_cast<std::int32_t>(previous_[k].pos) * kGapExtension);
                ++k;
            }
            const int bonus = bonus_at(pos);
            std::int32_t score = kNone;
            std::int32_t run = bonus;
            if (best_gap != kNone) {
                // Skipping g characters costs kGapStart + (g - 1) * kGapExtension, with
                // g = pos - earlier - 1; best_gap already holds the earlier cell's share.
                score = best_gap - static_cast<std::int32_t>(pos) * kGapExtension +
                        2 * kGapExtension - kGapStart + kMatch + bonus;
            }
            if (k < previous_.size() && previous_[k].pos + 1 == pos) {
                const std::int32_t continued = std::max({previous_[k].run, bonus, kConsecutive});
                std::int32_t chained = previous_[k].score + kMatch + continued;
                if (word_ends_after(pos)) chained += kWordEnd;
                if (chained >= score) {
                    score = chained;
                    run = continued;
                }
            }
            if (score != kNone) current_.push_back({.pos = pos, .score = score, .run = run});
        }
        if (current_.empty()) return std::nullopt;
        std::swap(previous_, current_);
    }
    std::int32_t best = kNone;
    for (const Cell& cell : previous_) best = std::max(best, cell.score);
    if (best == kNone) return std::nullopt;
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(best, 0, 65535));
}

}  // namespace corvane::vault
