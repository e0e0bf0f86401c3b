// Another user's published sharing keys, looked up by e-mail. The fingerprint a user
// compares with the other person's own is always computed here from the two keys
// answered, so that it is the fingerprint of the keys a wrap is then made for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/sharing/context.hpp"
#include "crypto/share.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::core::sharing {

struct UserKeys {
    common::Uuid user_id;
    std::string email;
    crypto::PublicKey ed25519_pk{};
    crypto::PublicKey x25519_pk{};
    crypto::Fingerprint fingerprint{};  // of the two keys, never the service's
};

// The service's answer as it came.
[[nodiscard]] CoreResult<sync_protocol::SharePubkeyInfo> fetch_user_keys(const Context& context,
                                                                         std::string_view email);

// Both keys 32 bytes, else other "{role} pubkey length mismatch".
[[nodiscard]] CoreResult<UserKeys> read_user_keys(const sync_protocol::SharePubkeyInfo& info,
                                                  std::string_view role);

// A stated fingerprint (the service's) is the computed one: same length, same bytes.
[[nodiscard]] bool same_fingerprint(std::span<const std::uint8_t> stated,
                                    const crypto::Fingerprint& computed);

// The fingerprint the user verified with the other person against the one computed:
// white space trimmed from both ends, the same length, equal but for the letter case of
// A-Z.
[[nodiscard]] bool fingerprint_matches(std::string_view expected_hex,
                                       const crypto::Fingerprint& computed);

// The keys a share is made for, as the user is shown them before confirming. A service
// that swapped the keys but kept the fingerprint beside them is refused; keys other
// than those first seen for this contact are refused as changed until the user
// confirms their fingerprint (`confirmed_fingerprint_hex`, see contact_keys.hpp).
[[nodiscard]] CoreResult<UserKeys> look_up_recipient(
    const Context& context, std::string_view email,
    std::optional<std::string_view> confirmed_fingerprint_hex = std::nullopt);

}  // namespace corvane::core::sharing
