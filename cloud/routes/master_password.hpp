// The change of a signed-in account's master password: a change session opened
// with proof of the current password and the new key material, the account's
// items announced and uploaded in batches, then a commit that puts the new
// verifier, sealed keys and costs in force at once and signs every device out,
// or an abort. The items are counted, not stored: their data and item keys do not
// change with the password.
#pragma once

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

inline constexpr Route kMasterPasswordChangeInit{"POST", "/auth/master-password/change/init"};
inline constexpr Route kMasterPasswordChangeBatch{"POST", "/auth/master-password/change/{}/batch"};
inline constexpr Route kMasterPasswordChangeCommit{"POST",
                                                   "/auth/master-password/change/{}/commit"};
inline constexpr Route kMasterPasswordChangeAbort{"POST", "/auth/master-password/change/{}/abort"};

// How long an unfinished change session is kept.
inline constexpr std::int64_t kMasterPasswordChangeSeconds = 900;

RouteFamily master_password_family();

}  // namespace corvane::cloud::routes
