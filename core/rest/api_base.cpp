/*
 * Resolves the API base afresh on each call, so a change to the environment variable takes effect
 * without a restart.
 */
#include "core/rest/api_base.hpp"

#include <cstdlib>

#ifndef CORVANE_DEFAULT_API_BASE
#error "CORVANE_DEFAULT_API_BASE is set by core/CMakeLists.txt"
#endif

namespace corvane::core::rest {

std::string_view default_api_base() { return CORVANE_DEFAULT_API_BASE; }

std::string builtin_api_base() {
    // getenv needs a null-terminated name, which a string_view does not promise.
    const std::string name(kApiBaseVariable);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
    return std::string(default_api_base());
}

}  // namespace corvane::core::rest
