// The answer of every completed sign-in, and the vault settings' names of a cloud session
// as the sync commands use them. The establishment itself is core's
// (core/account/cloud_session.hpp).
#pragma once

#include <string>
#include <type_traits>

#include "common/json/declare.hpp"
#include "core/account/cloud_session.hpp"

namespace corvane::desktop::commands {

using core::account::kCloudDeviceIdKey;
using core::account::kCloudNeedsReauthKey;
using core::account::kCloudRefreshTokenKey;
using core::account::kCloudServerUrlKey;

// Compact JSON "device_id", "server_url".
struct CloudLoginResult {
    std::string device_id;   // lower-case hyphenated UUID text
    std::string server_url;  // the base the sign-in used

    bool operator==(const CloudLoginResult&) const = default;
};

inline CloudLoginResult cloud_login_result(core::account::SignedIn signed_in) {
    return {.device_id = std::move(signed_in.device_id),
            .server_url = std::move(signed_in.server_url)};
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::CloudLoginResult);
