// The one-time code of an item's otpauth URI, as the interface shows it beside the item:
// the code at a time and the seconds it stays valid from then.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/secret.hpp"
#include "common/time.hpp"

namespace corvane::core::password {

// None when the URI does not parse as a TOTP URI; an empty text when it parses but its
// parameters make no code.
std::optional<common::SecretString> current_totp_code(std::string_view secret_uri,
                                                      common::Timestamp now);

// 1 to `period`; 0 for a period of 0.
std::uint64_t totp_seconds_remaining(std::uint64_t period, common::Timestamp now);

}  // namespace corvane::core::password
