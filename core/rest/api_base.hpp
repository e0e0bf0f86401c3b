// The built-in API base: our own cloud service. Fixed at build time (the CMake cache
// variable CORVANE_DEFAULT_API_BASE, "http://127.0.0.1:47821/api/v1" unless set),
// and replaced at run time by the environment variable CORVANE_API_BASE when that
// is set and not empty, so that tests and deployments can point elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace corvane::core::rest {

inline constexpr std::string_view kApiBaseVariable = "CORVANE_API_BASE";

// The value compiled in.
std::string_view default_api_base();
// The base to use now: the environment's, else the value compiled in. Every path of
// the catalogue is appended to it unchanged.
std::string builtin_api_base();

}  // namespace corvane::core::rest
