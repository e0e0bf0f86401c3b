// The emergency grants a master password change leaves stale: every live grant of the
// account whose vault key was wrapped under an earlier key generation. The change's
// commit reports them, so that the client can tell the user whom to invite again.
#pragma once

#include <cstdint>
#include <vector>

#include "cloud/sqlite.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud::routes {

// Grants of `grantor` (not revoked) wrapped under another generation than `generation`.
DbResult<std::vector<common::Uuid>> stale_emergency_grants(Connection& db, std::int64_t grantor,
                                                           std::int32_t generation);

}  // namespace corvane::cloud::routes
