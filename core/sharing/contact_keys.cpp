/*
 * Compares a contact's sharing keys with the rows pinned in the vault's database and pins new
 * ones. Both checks look the rows up by user id and e-mail address within a single database call
 * of the session. check_contact_keys may write a row, while require_pinned_recipient only reads
 * and so accepts a key only once a row for it exists. A database error ends either check as a
 * refusal.
 */
#include "core/sharing/contact_keys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "storage/database.hpp"
#include "storage/known_share_pubkeys.hpp"

namespace corvane::core::sharing {
namespace {

bool same_address(const std::optional<std::string>& pinned, std::string_view email) {
    return pinned && std::ranges::equal(*pinned, email, [](char a, char b) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(a) == lower(b);
           });
}

// The pinned row is these very keys of this very contact.
bool same_contact(const storage::KnownSharePubkey& pinned, const UserKeys& keys,
                  std::string_view email) {
    return pinned.user_id == keys.user_id && same_address(pinned.email, email) &&
           std::ranges::equal(pinned.fingerprint, keys.fingerprint) &&
           std::ranges::equal(pinned.ed25519_pk, keys.ed25519_pk) &&
           std::ranges::equal(pinned.x25519_pk, keys.x25519_pk);
}

// first_seen_at starts as the present time; check_contact_keys puts the old one back when it only
// marks unchanged keys as verified.
storage::KnownSharePubkey pin_of(const UserKeys& keys, std::string_view email, bool verified,
                                 common::Timestamp now) {
    return storage::KnownSharePubkey{
        .user_id = keys.user_id,
        .email = std::string(email),
        .x25519_pk = {keys.x25519_pk.begin(), keys.x25519_pk.end()},
        .ed25519_pk = {keys.ed25519_pk.begin(), keys.ed25519_pk.end()},
        .fingerprint = {keys.fingerprint.begin(), keys.fingerprint.end()},
        .first_seen_at = now,
        .user_verified = verified};
}

}  // namespace

CoreResult<void> check_contact_keys(session::SessionHandle& session, const UserKeys& keys,
                                    std::string_view email,
                                    std::optional<std::string_view> confirmed_fingerprint_hex) {
    const bool confirmed = confirmed_fingerprint_hex &&
                           fingerprint_matches(*confirmed_fingerprint_hex, keys.fingerprint);
    // Refused before the database is touched, so a wrong confirmation pins nothing, even for a
    // contact not seen before.
    if (confirmed_fingerprint_hex && !confirmed)
        return std::unexpected(CoreError::invalid_argument(
            std::string(kContactKeysChanged) + ": the fingerprint confirmed is not " +
            common::hex_encode(keys.fingerprint) + ", the one of the keys the service answered"));
    return session.with_db([&](storage::Database& db) -> std::expected<void, CoreError> {
        auto pinned = storage::find_known_share_pubkeys(db, keys.user_id, email);
        if (!pinned) return std::unexpected(CoreError(pinned.error()));
        // all_of is true for an empty list, hence the separate empty() tests below. One differing
        // row among several is enough to make the keys count as changed.
        const bool unchanged = std::ranges::all_of(
            *pinned, [&](const auto& row) { return same_contact(row, keys, email); });
        auto pin = pin_of(keys, email, confirmed, session.clock()->now());
        if (unchanged && !pinned->empty()) {
            // Unchanged keys need a write only when this confirmation is their first.
            if (!confirmed || pinned->front().user_verified) return {};
            pin.first_seen_at = pinned->front().first_seen_at;
        } else if (!pinned->empty() && !confirmed) {
            return std::unexpected(CoreError::invalid_argument(
                std::string(kContactKeysChanged) + ": the sharing keys the service answered for " +
                std::string(email) +
                " are not the ones first seen for them; confirm the new "
                "fingerprint " +
                common::hex_encode(keys.fingerprint) + " with them before trusting it"));
        }
        // Three cases arrive here: keys seen for the first time, unchanged keys now confirmed, and
        // changed keys whose new fingerprint was confirmed.
        auto written = storage::pin_known_share_pubkey(db, pin);
        if (!written) return std::unexpected(CoreError(written.error()));
        return {};
    });
}

CoreResult<void> require_pinned_recipient(session::SessionHandle& session,
                                          const common::Uuid& user_id, std::string_view email,
                                          const crypto::PublicKey& x25519_pk) {
    return session.with_db([&](storage::Database& db) -> std::expected<void, CoreError> {
        auto pinned = storage::find_known_share_pubkeys(db, user_id, email);
        if (!pinned) return std::unexpected(CoreError(pinned.error()));
        // One matching row suffices, and of the two keys only the X25519 key is compared, as the
        // item key is wrapped for that one. Without rows any_of is false, so an unknown recipient
        // is refused.
        const bool held = std::ranges::any_of(*pinned, [&](const auto& row) {
            return row.user_id == user_id && same_address(row.email, email) &&
                   std::ranges::equal(row.x25519_pk, x25519_pk);
        });
        if (held) return {};
        return std::unexpected(CoreError::invalid_argument(
            std::string(kContactKeysChanged) + ": the key given for " + std::string(email) +
            " is not the one pinned for them; look their keys up again"));
    });
}

}  // namespace corvane::core::sharing
