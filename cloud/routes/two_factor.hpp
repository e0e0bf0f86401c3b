// The second factor of a signed-in account: its status, the set-up and the code
// that confirms it, turning it off, new backup codes, and replacing the
// authenticator (start, confirm, cancel). Codes are checked here against the
// service's own clock; wrong codes and passwords count against the account's
// rate limit as a wrong sign-in does.
#pragma once

#include <optional>
#include <string_view>

#include "cloud/router.hpp"
#include "cloud/store.hpp"

namespace corvane::cloud::routes {

inline constexpr Route kTwoFactorStatus{"GET", "/auth/2fa/status"};
inline constexpr Route kTwoFactorSetup{"POST", "/auth/2fa/setup"};
inline constexpr Route kTwoFactorConfirm{"POST", "/auth/2fa/confirm"};
inline constexpr Route kTwoFactorDisable{"POST", "/auth/2fa/disable"};
inline constexpr Route kTwoFactorRegenerate{"POST", "/auth/2fa/recovery-codes/regenerate"};
inline constexpr Route kTwoFactorRotation{"POST", "/auth/2fa/rotation"};
inline constexpr Route kTwoFactorRotationConfirm{"POST", "/auth/2fa/rotation/confirm"};
inline constexpr Route kTwoFactorRotationCancel{"DELETE", "/auth/2fa/rotation/{}"};

RouteFamily two_factor_family();

// Shared with the families whose requests prove the account anew (passkeys).
// The account of the bearer; a token outliving its account is no longer valid.
std::optional<Account> bearer_account(Service& service, const RouteCall& call,
                                      HttpResponse& refusal);
// The account's own limit and the password check; nullopt when the password is right
// and the account may try now. A wrong one is counted and refused
// "auth/invalid_credentials".
std::optional<HttpResponse> password_refusal(Service& service, const Account& account,
                                             std::string_view auth_hash,
                                             const HttpRequest& request);

}  // namespace corvane::cloud::routes
