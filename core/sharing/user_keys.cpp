/*
 * Turns the service's answer about a user into keys that a share can be wrapped for.
 * look_up_recipient fetches the answer, checks and copies the keys, compares the stated
 * fingerprint with a recomputed one and only then consults the contact's pinned keys. The first
 * failure ends the chain, so a reply that contradicts itself never reaches the pins.
 */
#include "core/sharing/user_keys.hpp"

#include <algorithm>
#include <utility>

#include "common/encoding.hpp"
#include "core/rest/shares.hpp"
#include "core/sharing/contact_keys.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::sharing {

CoreResult<sync_protocol::SharePubkeyInfo> fetch_user_keys(const Context& context,
                                                           std::string_view email) {
    return rest::get_recipient_pubkeys(context.transport, context.server_url,
                                       context.access_token.view(), email);
}

// The size check must come first, as the copies write into fixed arrays. The fingerprint is
// computed from the keys, not taken from info; role begins the error text.
CoreResult<UserKeys> read_user_keys(const sync_protocol::SharePubkeyInfo& info,
                                    std::string_view role) {
    if (info.ed25519_pk.size() != 32 || info.x25519_pk.size() != 32)
        return std::unexpected(CoreError::other(std::string(role) + " pubkey length mismatch"));
    UserKeys keys{.user_id = info.user_id, .email = info.email};
    std::copy(info.ed25519_pk.begin(), info.ed25519_pk.end(), keys.ed25519_pk.begin());
    std::copy(info.x25519_pk.begin(), info.x25519_pk.end(), keys.x25519_pk.begin());
    keys.fingerprint = crypto::pubkey_fingerprint(keys.ed25519_pk, keys.x25519_pk);
    return keys;
}

// Also false when the lengths differ, so a truncated fingerprint cannot match.
bool same_fingerprint(std::span<const std::uint8_t> stated, const crypto::Fingerprint& computed) {
    return std::ranges::equal(stated, computed);
}

// Ignores surrounding white space and ASCII case: " AB\n" is compared as "ab". A partial
// fingerprint fails on length.
bool fingerprint_matches(std::string_view expected_hex, const crypto::Fingerprint& computed) {
    const std::string_view trimmed = vault::trim_white_space(expected_hex);
    const std::string text = common::hex_encode(computed);
    if (trimmed.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != text[i]) return false;
    }
    return true;
}

CoreResult<UserKeys> look_up_recipient(const Context& context, std::string_view email,
                                       std::optional<std::string_view> confirmed_fingerprint_hex) {
    auto info = fetch_user_keys(context, email);
    if (!info) return std::unexpected(std::move(info.error()));
    auto keys = read_user_keys(*info, "recipient");
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (!same_fingerprint(info->fingerprint, keys->fingerprint))
        return std::unexpected(CoreError::other(
            "recipient pubkey fingerprint mismatch \u2014 the service's keys and fingerprint "
            "differ"));
    // Checks under the address the caller asked for, not the one in the reply.
    if (auto pinned = check_contact_keys(context.session, *keys, email, confirmed_fingerprint_hex);
        !pinned)
        return std::unexpected(std::move(pinned.error()));
    return std::move(*keys);
}

}  // namespace corvane::core::sharing
