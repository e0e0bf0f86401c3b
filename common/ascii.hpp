// Case folding for protocol tokens, header names and format keys, whose case is ASCII
// only; never the user's text, and never dependent on the process locale.
#pragma once

#include <string>
#include <string_view>

namespace corvane::common {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace corvane::common
