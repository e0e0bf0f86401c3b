// The account's devices, its summary and deletion, and e-mail verification.
#pragma once

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

RouteFamily account_family();

}  // namespace corvane::cloud::routes
