// The notice that the account's emergency kit was saved on a device: the service
// keeps the time of the latest one for the account the bearer token belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/router.hpp"

namespace corvane::cloud {

namespace routes {

inline constexpr Route kEmergencyKitDownloaded{"POST", "/auth/account/emergency-kit/downloaded"};

RouteFamily emergency_kit_family();

}  // namespace routes

// Control for tests (run on the server's thread): the RFC 3339 time of the account's
// latest notice; none when it sent none or there is no such account.
std::optional<std::string> emergency_kit_downloaded_at(Service& service, std::string_view email);

}  // namespace corvane::cloud
