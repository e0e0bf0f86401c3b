/*
 * Splits each text at its dots into a list of numbers, pads the shorter list with zeros and
 * compares the lists number by number; one malformed text leaves no result.
 */
#include "common/release_version.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

namespace corvane::common {

namespace {

std::optional<std::vector<unsigned long>> release_numbers(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    std::vector<unsigned long> numbers;
    for (;;) {
        const auto dot = version.find('.');
        const std::string_view part = version.substr(0, dot);
        unsigned long n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // from_chars stops without an error at the hyphen of 1-rc, so the end check is what
        // refuses it. Nine digits fit any unsigned long.
        if (part.empty() || part.size() > 9 || ec != std::errc() ||
            end != part.data() + part.size())
            return std::nullopt;
        numbers.push_back(n);
        if (numbers.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) return numbers;
        version.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<int> compare_release_versions(std::string_view a, std::string_view b) {
    auto left = release_numbers(a);
    auto right = release_numbers(b);
    if (!left || !right) return std::nullopt;
    const std::size_t n = std::max(left->size(), right->size());
    // A list that is a prefix of the other sorts first, so without the padding 0.2 would rank
    // below 0.2.0.
    left->resize(n, 0);
    right->resize(n, 0);
    if (*left < *right) return -1;
    if (*left > *right) return 1;
    return 0;
}

}  // namespace corvane::common
