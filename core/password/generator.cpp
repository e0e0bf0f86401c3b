/*
 * Draws random passwords and passphrases through one helper that gives an unbiased index below a
 * bound. A password is filled from the pooled classes, patched where a class is missing, checked,
 * redrawn if the patching broke it, and finally shuffled. A passphrase is a list of words, with a
 * number slipped in if wanted, joined at the end.
 */
#include "core/password/generator.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/password/word_list.hpp"
#include "crypto/sodium_init.hpp"

namespace corvane::core::password {
namespace {

// An unbiased integer below `n` (n >= 1). libsodium's generator is seeded from the
// operating system and aborts rather than return predictable output.
std::size_t uniform(std::size_t n) {
    crypto::ensure_sodium_initialised();
    // The bound is narrowed to 32 bits, so `n` has to fit in them.
    return randombytes_uniform(static_cast<std::uint32_t>(n));
}

std::string without_ambiguous(std::string_view chars) {
    std::string out;
    for (char c : chars) {
        if (kAmbiguous.find(c) == std::string_view::npos) out.push_back(c);
    }
    return out;
}

bool contains_any(const common::SecretString& text, std::string_view chars) {
    for (char c : text.view()) {
        if (chars.find(c) != std::string_view::npos) return true;
    }
    return false;
}

void shuffle(common::SecretString& text) {
    char* chars = text.data();
    // Fisher-Yates from the back: slot i - 1 swaps with one of the first i slots, itself included,
    // which makes every order equally likely. Texts of length 0 or 1 need no draw.
    for (std::size_t i = text.size(); i > 1; --i) {
        std::swap(chars[i - 1], chars[uniform(i)]);
    }
}

}  // namespace

common::SecretString generate_password(const PasswordGenOptions& options) {
    std::vector<std::string_view> classes;
    if (options.uppercase) classes.push_back(kUppercase);
    if (options.lowercase) classes.push_back(kLowercase);
    if (options.digits) classes.push_back(kDigits);
    if (options.symbols) classes.push_back(kSymbols);

    std::string pool;
    for (auto chars : classes) pool.append(chars);
    if (classes.empty()) {
        pool.append(kLowercase);
        pool.append(kDigits);
    }
    if (options.exclude_ambiguous) pool = without_ambiguous(pool);

    common::SecretString password;
    password.reserve(options.length);
    for (;;) {
        password.clear();
        for (std::size_t i = 0; i < options.length; ++i)
            password.push_back(pool[uniform(pool.size())]);

        // Class i is patched in at index i, so a length of 2 with four classes guarantees just the
        // first two.
        for (std::size_t i = 0; i < classes.size() && i < options.length; ++i) {
            if (contains_any(password, classes[i])) continue;
            std::string allowed =
                options.exclude_ambiguous ? without_ambiguous(classes[i]) : std::string(classes[i]);
            password.data()[i] = allowed[uniform(allowed.size())];
        }
        // Placing a class can overwrite the only member of a class placed or present
        // before it; such a draw is discarded rather than returned one class short.
        bool complete = true;
        // With upper, lower and digits at length 3, the draw "BBa" gets a digit at index 2,
        // becomes "BB7" and lacks a lower-case letter, so it is drawn again.
        for (std::size_t i = 0; i < classes.size() && i < options.length; ++i) {
            complete = complete && contains_any(password, classes[i]);
        }
        if (complete) break;
    }
    // Patched characters sit at the index of their class; without the shuffle their place would
    // tell their class.
    shuffle(password);
    return password;
}

common::SecretString generate_passphrase(const PassphraseGenOptions& options) {
    std::vector<common::SecretString> elements;
    elements.reserve(options.words + 1);
    for (std::size_t i = 0; i < options.words; ++i) {
        common::SecretString word(kWords[uniform(kWords.size())]);
        if (options.capitalize && !word.empty()) {
            char& first = word.data()[0];
            if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
        }
        elements.push_back(std::move(word));
    }
    if (options.include_number && !elements.empty()) {
        // For four words this gives 1 to 4, where 4 appends after the last word.
        const std::size_t position = 1 + uniform(elements.size());
        const std::size_t number = uniform(1000);
        elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(position),
                        common::SecretString(std::to_string(number)));
    }
    common::SecretString out;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out.append(options.separator);
        out.append(elements[i].view());
    }
    return out;
}

}  // namespace corvane::core::password
