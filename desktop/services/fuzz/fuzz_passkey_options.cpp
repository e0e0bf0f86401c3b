// The WebAuthn options a cloud service sends, read as an assertion and as a registration
// for a fixed relying party: refusals are fine, crashes and accepted values that break the
// limits are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/value.hpp"
#include "desktop/services/passkey_options.hpp"

namespace {

using corvane::desktop::passkey::Options;
namespace passkey = corvane::desktop::passkey;

void check(const Options& options, bool assertion) {
    bool within =
        options.rp_id == "corvane.example" && options.assertion == assertion &&
        !options.challenge.empty() && options.challenge.size() <= passkey::kMaxChallengeBytes &&
        options.credentials.size() <= passkey::kMaxCredentials &&
        (assertion ? !options.credentials.empty() && !options.user : options.user.has_value());
    for (const auto& id : options.credentials) {
        within = within && !id.empty() && id.size() <= passkey::kMaxCredentialIdBytes;
    }
    if (options.user) {
        within = within && !options.user->id.empty() &&
                 options.user->id.size() <= passkey::kMaxUserIdBytes &&
                 !options.user->name.empty() &&
                 options.user->name.size() <= passkey::kMaxUserNameBytes;
    }
    if (!within) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value =
        corvane::common::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    for (const bool assertion : {true, false}) {
        if (auto options = Options::parse(*value, assertion, "corvane.example")) {
            check(*options, assertion);
        }
    }
    return 0;
}
