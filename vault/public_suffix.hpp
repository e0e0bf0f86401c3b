// Lookups in the Public Suffix List built into the program (both sections, with
// wildcard and exception rules, each rule in UTF-8 and punycode).
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::vault {

struct PublicSuffix {
    std::size_t length = 0;  // bytes of the suffix at the end of the host
    bool listed = false;     // a rule of the list matched, not only the implicit one
};

// host: lower case, without a final dot. The suffix always exists: when no rule
// matches, the last label alone is the suffix and it is not listed.
PublicSuffix find_public_suffix(std::string_view host);

}  // namespace corvane::vault
