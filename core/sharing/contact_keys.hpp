// The sharing keys of each contact as this vault first saw them. The service answers
// every key lookup, so a key it answers later in their place must not be used or
// trusted without a word: a changed key is refused until the user has confirmed its
// fingerprint with the contact.
#pragma once

#include <optional>
#include <string_view>

#include "core/core_error.hpp"
#include "core/session/session_handle.hpp"
#include "core/sharing/user_keys.hpp"

namespace corvane::core::sharing {

inline constexpr std::string_view kContactKeysChanged = "contact keys changed";

// Checks the keys the service answered for the contact `email` against those pinned
// for that user id and that e-mail address. Keys seen for the first time are pinned. A
// change of the fingerprint, of the user id behind the address or of the address
// behind the user id is refused (invalid_argument "contact keys changed: ..." naming
// the new fingerprint) unless `confirmed_fingerprint_hex` is the new fingerprint (hex,
// letter case and surrounding white space aside): then the new keys are pinned as
// confirmed. A confirmed fingerprint that is not the answered one is refused alike.
[[nodiscard]] CoreResult<void> check_contact_keys(
    session::SessionHandle& session, const UserKeys& keys, std::string_view email,
    std::optional<std::string_view> confirmed_fingerprint_hex = std::nullopt);

// A share is wrapped only for the key pinned for its recipient: invalid_argument
// "contact keys changed: ..." unless the pinned keys of `user_id` are under `email`
// and hold `x25519_pk` (the lookup pins them first).
[[nodiscard]] CoreResult<void> require_pinned_recipient(session::SessionHandle& session,
                                                        const common::Uuid& user_id,
                                                        std::string_view email,
                                                        const crypto::PublicKey& x25519_pk);

}  // namespace corvane::core::sharing
