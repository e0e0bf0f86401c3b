// The Public Suffix List as a libpsl DAFSA image, generated from the system's list
// when the program is built.
#pragma once

#include <span>

namespace corvane::vault {

std::span<const unsigned char> psl_dafsa_bytes() noexcept;

}  // namespace corvane::vault
