// The password and passphrase generator. Every draw is an unbiased choice from the
// operating system's random source; neither function can fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace corvane::core::password {

// The character classes, in the order the generator uses them.
inline constexpr std::string_view kUppercase = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kLowercase = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kSymbols = "!@#$%^&*()_+-=[]{}|;:,.<>?";
// Characters easily misread for one another; no symbol is among them.
inline constexpr std::string_view kAmbiguous = "01IOl";

struct PasswordGenOptions {
    std::size_t length = 0;
    bool uppercase = false;
    bool lowercase = false;
    bool digits = false;
    bool symbols = false;
    bool exclude_ambiguous = false;
};

struct PassphraseGenOptions {
    std::string separator;
    std::size_t words = 0;
    bool capitalize = false;
    bool include_number = false;
};

// Exactly `length` characters from the chosen classes (lower-case letters and digits
// when none is chosen). Every chosen class that fits in the length is present.
common::SecretString generate_password(const PasswordGenOptions& options);

// `words` words of the built-in list joined by `separator`; with `include_number`, a
// number 0..999 as an element of its own anywhere but first.
common::SecretString generate_passphrase(const PassphraseGenOptions& options);

}  // namespace corvane::core::password
