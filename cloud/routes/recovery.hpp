// Recovery by recovery code, and the password reset by a mailed token. Both
// replace what proves the master password and sign every device out.
#pragma once

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

RouteFamily recovery_family();

}  // namespace corvane::cloud::routes
