/*
 * Checks the shape of an e-mail address without copying or changing it. is_plain_address splits
 * the text at its one "@" and passes both halves through dotted, which refuses empty runs;
 * domain_labels then adds the hyphen rule. Nothing is looked up, so an address that passes need
 * not exist.
 */
#include "cloud/email_address.hpp"

namespace corvane::cloud {

namespace {

constexpr std::size_t kMaxLocalBytes = 64;
constexpr std::size_t kMaxLabelBytes = 63;

bool letter_or_digit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool local_char(char c) noexcept {
    if (letter_or_digit(c)) return true;
    constexpr std::string_view kMarks = "!#$%&'*+/=?^_`{|}~-";
    return kMarks.find(c) != std::string_view::npos;
}

// Runs of allowed characters, each at least one long, joined by single dots.
template <class Allowed>
bool dotted(std::string_view text, Allowed allowed, std::size_t max_run, std::size_t& runs) {
    runs = 0;
    std::size_t run = 0;
    for (const char c : text) {
        if (c == '.') {
            if (run == 0) return false;
            ++runs;
            run = 0;
        } else if (allowed(c) && ++run <= max_run) {
        } else {
            // Reached by a character that is not allowed, or by a run grown past max_run, as at
            // the 64th byte of a label.
            return false;
        }
    }
    // Text that is empty or ends in a dot leaves an empty run here.
    if (run == 0) return false;
    ++runs;
    return true;
}

bool domain_labels(std::string_view domain) noexcept {
    std::size_t runs = 0;
    const auto label_char = [](char c) { return letter_or_digit(c) || c == '-'; };
    if (!dotted(domain, label_char, kMaxLabelBytes, runs)) return false;
    // A label neither starts nor ends with a hyphen.
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (domain[i] != '-') continue;
        // The tests of i come first, so neither neighbour is read outside the text.
        if (i == 0 || i + 1 == domain.size() || domain[i - 1] == '.' || domain[i + 1] == '.')
            return false;
    }
    return true;
}

}  // namespace

bool is_plain_address(std::string_view address) noexcept {
    if (address.empty() || address.size() > kMaxEmailBytes) return false;
    const auto at = address.find('@');
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    // dotted limits single runs, so the whole is measured here: two 40-byte runs and a dot make 81
    // bytes.
    if (local.size() > kMaxLocalBytes) return false;
    std::size_t runs = 0;
    return dotted(local, local_char, kMaxLocalBytes, runs) && domain_labels(domain);
}

}  // namespace corvane::cloud
