// The failures of a passkey ceremony, as the interface receives them: an `auth_request`
// error whose code begins "auth/passkey_" and whose wait is always 0.
#pragma once

#include <string_view>

#include "desktop/ipc/app_error.hpp"

namespace corvane::desktop::passkey {

inline constexpr std::string_view kPasskeyBusy = "auth/passkey_busy";
inline constexpr std::string_view kPasskeyConflict = "auth/passkey_conflict";
inline constexpr std::string_view kPasskeyCanceled = "auth/passkey_canceled";
inline constexpr std::string_view kPasskeyInvalid = "auth/passkey_invalid";
inline constexpr std::string_view kPasskeyUnavailable = "auth/passkey_unavailable";
inline constexpr std::string_view kPasskeyExpired = "auth/passkey_expired";

// A change of the vault or cloud session that a ceremony was started under.
inline constexpr std::string_view kSessionChanged = "Cloud or vault session changed";

inline AppError error(std::string_view code) {
    return AppError::auth_request(std::string(code), 0);
}

}  // namespace corvane::desktop::passkey
