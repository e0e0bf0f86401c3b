/*
 * Builds and sends the grantor's signed grants, both new ones and renewals. Each path runs in a
 * fixed order: check the terms, fetch the grantee's published keys, check them against the
 * service's and the user's fingerprints, wrap the vault key, sign, send. The first failure ends
 * the path, so nothing reaches the service unless every earlier step passed. An invitation takes
 * its creation time from the session clock, while a renewal signs again with the time the grant
 * already has.
 */
#include "core/emergency/invitation.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/encoding.hpp"
#include "core/rest/emergency.hpp"
#include "core/sharing/jwt_subject.hpp"
#include "core/sharing/user_keys.hpp"
#include "sync_protocol/emergency_messages.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::emergency {
namespace {

namespace sp = sync_protocol;

constexpr std::string_view kViewPermission = "view";

// Shared by invitations and renewals so that both accept the same terms; only the text of the
// permission error differs. The wait is tested first, so when both are bad the caller hears about
// the wait.
CoreResult<void> check_terms(std::int32_t wait_hours, std::string_view permission,
                             std::string_view other_permission) {
    // Only the listed values pass, not the range between them: 24 and 48 are accepted, 36 is
    // refused.
    if (std::find(std::begin(kWaitHours), std::end(kWaitHours), wait_hours) == std::end(kWaitHours))
        return std::unexpected(CoreError::invalid_argument("unsupported emergency wait period"));
    // An exact, case-sensitive match: "View" or an empty permission is refused.
    if (permission != kViewPermission)
        return std::unexpected(CoreError::invalid_argument(std::string(other_permission)));
    return {};
}

// The grantee's published keys, checked before anything is wrapped for them: both 32
// bytes, the service's fingerprint the one they hash to, and that one the fingerprint
// the user verified.
CoreResult<sharing::UserKeys> checked_grantee(const sp::SharePubkeyInfo& info,
                                              std::string_view expected_hex,
                                              std::string_view changed) {
    auto grantee = sharing::read_user_keys(info, "grantee");
    if (!grantee) return std::unexpected(std::move(grantee.error()));
    // Compared before the user's value so that a service record that contradicts its own keys is
    // reported as possible tampering, and not as a changed fingerprint the user could simply
    // verify again.
    if (!sharing::same_fingerprint(info.fingerprint, grantee->fingerprint))
        return std::unexpected(
            CoreError::other("grantee fingerprint mismatch \u2014 possible server tampering"));
    // The user's value is held against the fingerprint computed from the keys, not against the one
    // the service claims.
    if (!fingerprint_matches(expected_hex, grantee->fingerprint))
        return std::unexpected(CoreError::invalid_argument(std::string(changed)));
    return std::move(*grantee);
}

// The vault key wrapped for the grantee and the grantor's signature over the grant as
// the grantee rebuilds it from the service's record. Only a permission of 64 KiB or
// more cannot be written into the payload; it is refused rather than signed
// ambiguously.
struct SignedWrap {
    crypto::WrappedKey wrap;
    crypto::Signature signature{};
};

// Wrapping comes first because the signed payload contains its results, the ephemeral public key
// and the sealed vault key. The payload also binds both user ids, the grantee's fingerprint, the
// permission, the wait and the time, so changing one of them later calls for a new signature.
CoreResult<SignedWrap> wrap_and_sign(const sharing::Context& context,
                                     const session::V1KeyMaterial& keys,
                                     const sharing::UserKeys& grantee, std::string_view permission,
                                     std::int32_t wait_hours, common::Timestamp created_at) {
    auto wrapped = crypto::wrap_vault_key_for_grantee(grantee.x25519_pk, keys.vault_key);
    if (!wrapped)
        return std::unexpected(CoreError::other("ECDH wrap: " + wrapped.error().message()));
    // The grantor's id is read from the access token, the same token the grant is sent with.
    auto own_id = sharing::parse_jwt_sub_uuid(context.access_token.view());
    if (!own_id) return std::unexpected(std::move(own_id.error()));
    // Only whole seconds are signed: a time of 1714551330.5 s enters the payload as 1714551330.
    auto payload = crypto::canonical_emergency_invite_payload(
        *own_id, grantee.user_id, grantee.fingerprint, wrapped->ephemeral_public_key,
        wrapped->sealed, permission, wait_hours, created_at.seconds);
    if (!payload) return std::unexpected(CoreError::other(payload.error().message()));
    const crypto::Signature signature = crypto::sign_share(keys.share_ed25519_sk.bytes(), *payload);
    // The wrap may be moved out only now, after payload and signature were made from its contents.
    return SignedWrap{.wrap = std::move(*wrapped), .signature = signature};
}

}  // namespace

CoreResult<void> check_invite_terms(std::int32_t wait_hours, std::string_view permission) {
    return check_terms(wait_hours, permission, "only view emergency access can be granted");
}

CoreResult<void> check_rotation_terms(std::int32_t wait_hours, std::string_view permission) {
    return check_terms(wait_hours, permission, "only view emergency access can be rotated");
}

CoreResult<InvitedGrantee> invite(const sharing::Context& context,
                                  const session::V1KeyMaterial& keys,
                                  const Invitation& invitation) {
    if (auto terms = check_invite_terms(invitation.wait_hours, invitation.permission); !terms)
        return std::unexpected(std::move(terms.error()));
    auto found = sharing::fetch_user_keys(context, invitation.grantee_email);
    if (!found) return std::unexpected(std::move(found.error()));
    auto grantee = checked_grantee(*found, invitation.expected_fingerprint_hex,
                                   "grantee fingerprint changed; verify it again before inviting");
    if (!grantee) return std::unexpected(std::move(grantee.error()));
    // Read once and used for both the signature and the body. Two readings could fall in different
    // seconds, and the signature would then not match the time sent.
    const common::Timestamp created_at = context.session.clock()->now();
    auto signed_wrap = wrap_and_sign(context, keys, *grantee, invitation.permission,
                                     invitation.wait_hours, created_at);
    if (!signed_wrap) return std::unexpected(std::move(signed_wrap.error()));

    crypto::WrappedKey& wrap = signed_wrap->wrap;
    // Wait, permission and time must be the very values signed above, since the grantee rebuilds
    // the payload from the service's record.
    const sp::EmergencyContactInvite body{
        .grantee_email = invitation.grantee_email,
        .wait_hours = invitation.wait_hours,
        .permission = invitation.permission,
        .enc_vault_key_for_grantee = std::move(wrap.sealed),
        .grantor_signature = {signed_wrap->signature.begin(), signed_wrap->signature.end()},
        .ephemeral_x25519_pk = std::vector<std::uint8_t>(wrap.ephemeral_public_key.begin(),
                                                         wrap.ephemeral_public_key.end()),
        .created_at = created_at,
    };
    auto sent = rest::invite_emergency_contact(context.transport, context.server_url,
                                               context.access_token.view(), body);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // Reached only once the service took the invitation, so a returned grantee means a grant was
    // sent.
    return InvitedGrantee{.user_id = grantee->user_id, .fingerprint = grantee->fingerprint};
}

CoreResult<void> rotate(const sharing::Context& context, const session::V1KeyMaterial& keys,
                        const Renewal& renewal) {
    if (auto terms = check_rotation_terms(renewal.wait_hours, renewal.permission); !terms)
        return std::unexpected(std::move(terms.error()));
    auto found = sharing::fetch_user_keys(context, renewal.grantee_email);
    if (!found) return std::unexpected(std::move(found.error()));
    // The address may by now belong to another account. This is tested before the fingerprint, so
    // the user is told to revoke the grant rather than to verify the new account's keys.
    if (renewal.grantee_user_id && *renewal.grantee_user_id != found->user_id)
        return std::unexpected(CoreError::invalid_argument(
            "emergency contact identity changed; revoke it instead of rotating"));
    auto grantee = checked_grantee(
        *found, renewal.expected_fingerprint_hex,
        "grantee fingerprint changed; verify it again before repairing emergency access");
    if (!grantee) return std::unexpected(std::move(grantee.error()));
    auto signed_wrap = wrap_and_sign(context, keys, *grantee, renewal.permission,
                                     renewal.wait_hours, renewal.created_at);
    if (!signed_wrap) return std::unexpected(std::move(signed_wrap.error()));

    // Carries no wait, permission or time. The service keeps its own, so the signature holds only
    // if the renewal's values equal the stored ones.
    const sp::EmergencyRotateRequest body{
        .enc_vault_key_for_grantee = std::move(signed_wrap->wrap.sealed),
        .ephemeral_x25519_pk = signed_wrap->wrap.ephemeral_public_key,
        .grantor_signature = {signed_wrap->signature.begin(), signed_wrap->signature.end()},
    };
    return rest::rotate_emergency_contact(context.transport, context.server_url,
                                          context.access_token.view(), renewal.grant_id, body);
}

}  // namespace corvane::core::emergency
