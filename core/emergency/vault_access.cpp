/*
 * Fetches the vault a grantor shared for an emergency and opens it in memory for the grantee.
 * open_vault drives the path: fetch_vault gathers the pages into one answer, signed_terms takes
 * out members the signature needs, verify_grant checks them, and unwrap_vault_key then recovers
 * the vault key with which open_item opens the items one by one. That order matters, because the
 * wrapped key may be used only after the signature over it has been verified. A failure up to that
 * point ends the call with an error, while an item that fails is counted and passed over.
 */
#include "core/emergency/vault_access.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "core/rest/emergency.hpp"
#include "core/sharing/jwt_subject.hpp"
#include "crypto/keys.hpp"

namespace corvane::core::emergency {
namespace {

namespace sp = sync_protocol;

// A vault of a million items in pages of one is the most a client follows.
constexpr std::size_t kMaxVaultPages = 1'000'000;

constexpr std::string_view kSignatureRefused =
    "emergency invite signature verification failed \u2014 refusing to unwrap vault_key";

// The signed members of a grant, each required before the signature is checked.
struct SignedTerms {
    crypto::PublicKey ephemeral_pk{};
    crypto::PublicKey grantor_ed25519_pk{};
    std::int32_t wait_hours = 0;
    std::string permission;
    common::Timestamp created_at;
};

// Stops at the first member found missing and names it. The lengths are checked before the copies
// because the targets are fixed-size keys: a longer value would write past their end, and a
// shorter one would leave zeros in the key.
CoreResult<SignedTerms> signed_terms(const sp::EmergencyVaultResponse& grant) {
    SignedTerms terms;
    if (!grant.ephemeral_x25519_pk)
        return std::unexpected(CoreError::other("grantor missing ephemeral_x25519_pk"));
    if (grant.ephemeral_x25519_pk->size() != 32)
        return std::unexpected(CoreError::other("grantor ephemeral_pk length mismatch"));
    std::copy(grant.ephemeral_x25519_pk->begin(), grant.ephemeral_x25519_pk->end(),
              terms.ephemeral_pk.begin());
    if (!grant.grantor_ed25519_pk || grant.grantor_ed25519_pk->size() != 32)
        return std::unexpected(CoreError::other("grantor signing key missing or invalid"));
    std::copy(grant.grantor_ed25519_pk->begin(), grant.grantor_ed25519_pk->end(),
              terms.grantor_ed25519_pk.begin());
    if (!grant.wait_hours)
        return std::unexpected(CoreError::other("emergency signature wait_hours missing"));
    terms.wait_hours = *grant.wait_hours;
    if (!grant.permission)
        return std::unexpected(CoreError::other("emergency signature permission missing"));
    terms.permission = *grant.permission;
    if (!grant.created_at)
        return std::unexpected(CoreError::other("emergency signature created_at missing"));
    terms.created_at = *grant.created_at;
    return terms;
}

// The payload is rebuilt from what this user knows about itself: a grant made for
// other keys or another user, or with other terms, does not verify.
CoreResult<void> verify_grant(const sharing::Context& context, const session::V1KeyMaterial& keys,
                              const sp::EmergencyVaultResponse& grant, const SignedTerms& terms) {
    const crypto::Fingerprint own_fingerprint =
        crypto::pubkey_fingerprint(keys.share_ed25519_pk, keys.share_x25519_pk);
    auto own_id = sharing::parse_jwt_sub_uuid(context.access_token.view());
    if (!own_id) return std::unexpected(std::move(own_id.error()));
    // The wrapped key is part of the payload, so a swapped ciphertext fails here, before the
    // private key is used on it. Of created_at the seconds are what is signed.
    auto payload = crypto::canonical_emergency_invite_payload(
        grant.grantor_user_id, *own_id, own_fingerprint, terms.ephemeral_pk,
        grant.enc_vault_key_for_grantee, terms.permission, terms.wait_hours,
        terms.created_at.seconds);
    // A payload that cannot be built and a signature that does not match give the same error. The
    // payload is tested first because the second half dereferences it.
    if (!payload ||
        !crypto::verify_share(terms.grantor_ed25519_pk, *payload, grant.grantor_signature))
        return std::unexpected(CoreError::other(std::string(kSignatureRefused)));
    return {};
}

// To be called after verify_grant has succeeded for the same grant and terms, as it checks no
// signature itself.
CoreResult<crypto::VaultKey> unwrap_vault_key(const session::V1KeyMaterial& keys,
                                              const sp::EmergencyVaultResponse& grant,
                                              const SignedTerms& terms) {
    auto unwrapped = crypto::unwrap_vault_key_from_grantor(
        keys.share_x25519_sk.bytes(), terms.ephemeral_pk, grant.enc_vault_key_for_grantee);
    if (!unwrapped)
        return std::unexpected(
            CoreError::other("vault_key unwrap: " + unwrapped.error().message()));
    if (unwrapped->size() != crypto::kKeySize)
        return std::unexpected(CoreError::other("unwrapped vault_key length mismatch"));
    auto key = crypto::Key32::from_bytes(
        std::span<const std::uint8_t>(unwrapped->data(), unwrapped->size()));
    if (!key) return std::unexpected(CoreError::other("unwrapped vault_key length mismatch"));
    return crypto::VaultKey(std::move(*key));
}

// One item opened with the vault key; none (counted as skipped) when it does not open
// or its plaintext is not JSON. The item key and the plaintext wipe themselves here.
std::optional<common::json::SecretValue> open_item(const crypto::VaultKey& vault_key,
                                                   const sp::EncryptedItem& item) {
    // Without an item key there is nothing to try. The item is dropped with no log line, like a
    // plaintext that is not JSON further down; the two failures between them do log the item's id.
    if (!item.enc_item_key) return std::nullopt;
    auto item_key = crypto::ItemKey::unwrap_from(vault_key, *item.enc_item_key);
    if (!item_key) {
        common::log_warn("emergency unlock: unwrap item_key failed for " + item.id.to_string() +
                         ": " + item_key.error().message());
        return std::nullopt;
    }
    auto plaintext = item_key->decrypt(item.data);
    if (!plaintext) {
        common::log_warn("emergency unlock: decrypt item failed for " + item.id.to_string() + ": " +
                         plaintext.error().message());
        return std::nullopt;
    }
    auto value = common::json::parse_secret(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

CoreResult<sp::EmergencyVaultResponse> fetch_vault(const sharing::Context& context,
                                                   const common::Uuid& request_id) {
    // Without a cursor this asks for the first page, whose terms, keys and signature are the ones
    // open_vault checks later.
    auto vault = rest::get_emergency_vault(context.transport, context.server_url,
                                           context.access_token.view(), request_id);
    if (!vault) return vault;
    // The rest of the items page by page. The service is not trusted to end: each
    // page must move past the last, and the grant must stay the one first sent.
    std::size_t pages = 1;
    while (vault->has_more) {
        // back() below needs at least one item, and without one there is no place to continue
        // from. pages starts at 1 for the page already read, so page 1,000,000 is still fetched
        // and the one after it is refused.
        if (vault->items.empty() || ++pages > kMaxVaultPages)
            return std::unexpected(CoreError::other("emergency vault: the pages do not end"));
        const auto& last = vault->items.back();
        // Built before the loop that appends, because push_back can move the items and leave last
        // dangling.
        const rest::EmergencyVaultCursor after{last.revision, last.id};
        auto next = rest::get_emergency_vault(context.transport, context.server_url,
                                              context.access_token.view(), request_id, after);
        if (!next) return std::unexpected(std::move(next.error()));
        // These three tie a page to the grant first sent. Other terms on later pages are not read;
        // those of the first page stand.
        if (next->enc_vault_key_for_grantee != vault->enc_vault_key_for_grantee ||
            next->grantor_signature != vault->grantor_signature ||
            next->grantor_user_id != vault->grantor_user_id)
            return std::unexpected(CoreError::other("emergency vault: a page of another grant"));
        for (auto& item : next->items) {
            // Taken anew for each item, since the last push_back changed the end and may have
            // moved the storage. After an item of revision 7, a 6 is refused, an 8 is accepted,
            // and another 7 needs a greater id, so a repeated item is refused as well.
            const auto& before = vault->items.back();
            if (item.revision < before.revision ||
                (item.revision == before.revision && !(before.id.bytes < item.id.bytes)))
                return std::unexpected(CoreError::other("emergency vault: a page out of order"));
            vault->items.push_back(std::move(item));
        }
        // An empty page that announces no more is a normal end; one that promises more would leave
        // the cursor where it was.
        if (next->has_more && next->items.empty())
            return std::unexpected(CoreError::other("emergency vault: the pages do not end"));
        vault->has_more = next->has_more;
    }
    return vault;
}

CoreResult<OpenedVault> open_vault(const sharing::Context& context,
                                   const session::V1KeyMaterial& keys,
                                   const common::Uuid& request_id) {
    auto grant = fetch_vault(context, request_id);
    if (!grant) return std::unexpected(std::move(grant.error()));
    auto terms = signed_terms(*grant);
    if (!terms) return std::unexpected(std::move(terms.error()));
    if (auto verified = verify_grant(context, keys, *grant, *terms); !verified)
        return std::unexpected(std::move(verified.error()));
    auto vault_key = unwrap_vault_key(keys, *grant, *terms);
    if (!vault_key) return std::unexpected(std::move(vault_key.error()));

    // Filled after the signature check, so the signing key and signature handed out belong to a
    // verified grant. total includes deleted items and equals opened plus skipped plus deleted,
    // for example 5 = 0 + 4 + 1.
    OpenedVault out{
        .grantor_user_id = grant->grantor_user_id,
        .ephemeral_pk = terms->ephemeral_pk,
        .grantor_ed25519_pk = terms->grantor_ed25519_pk,
        .signature = std::move(grant->grantor_signature),
        .items = {},
        .skipped = 0,
        .total = grant->items.size(),
    };
    out.items.reserve(grant->items.size());
    for (const sp::EncryptedItem& item : grant->items) {
        // A deleted item is not a failure, so it appears neither in items nor in skipped.
        if (item.deleted) continue;
        if (auto opened = open_item(*vault_key, item)) {
            out.items.push_back(std::move(*opened));
        } else {
            ++out.skipped;
        }
    }
    return out;
}

}  // namespace corvane::core::emergency
