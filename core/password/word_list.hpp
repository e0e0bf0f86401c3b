// The passphrase word list: 1,295 lower-case words of three to five letters, unique
// and in alphabetical order. Passphrases drawn from it must stay reproducible in
// strength, so the table never changes.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane::core::password {

inline constexpr std::size_t kWordCount = 1295;
extern const std::array<std::string_view, kWordCount> kWords;

}  // namespace corvane::core::password
