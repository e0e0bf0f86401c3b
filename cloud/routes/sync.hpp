// The sync store: paged pulls in (revision, id) order, pushes with per-item
// conflict detection, and the tickets that open a notice connection.
#pragma once

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

RouteFamily sync_family();

}  // namespace corvane::cloud::routes
