// Registration, sign-in with the doubled hash, token refresh with rotation, and
// the second factor of a pending sign-in.
#pragma once

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

RouteFamily auth_family();

}  // namespace corvane::cloud::routes
