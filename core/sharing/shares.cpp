/*
 * Creates, lists, opens, dismisses and revokes shares through REST calls that carry the context's
 * token. create_share takes the sealed item key from the local row, unwraps it with the vault key,
 * wraps it for the recipient and signs the payload. open_share rebuilds that payload from the
 * service's answer and calls open_item only after its checks have passed. share_payload serves
 * both directions, so a change to it alters what is signed and what is verified. Opening a share
 * can also pin the sender's keys in the local database.
 */
#include "core/sharing/shares.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/utf8.hpp"
#include "core/rest/shares.hpp"
#include "core/sharing/contact_keys.hpp"
#include "core/sharing/jwt_subject.hpp"
#include "core/sharing/user_keys.hpp"
#include "crypto/keys.hpp"
#include "storage/database.hpp"

namespace corvane::core::sharing {
namespace {

namespace sp = sync_protocol;
using Key32Span = std::span<const std::uint8_t, 32>;

// The first byte that breaks UTF-8, for the refusal's text.
std::optional<std::string> utf8_fault(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // ASCII bytes are stepped over singly, so scan_utf8 is called only at a byte of 0x80 or
        // above.
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const auto scan = common::scan_utf8(p, end);
        // The position is the start of the scan plus scan.length: a scan begun at byte 5 that
        // reports a length of 1 is named as byte 6.
        if (scan.result != common::Utf8Scan::Result::Valid)
            return "invalid UTF-8 sequence at byte " +
                   std::to_string(static_cast<std::size_t>(p - text.data()) + scan.length);
        p += scan.length;
    }
    return std::nullopt;
}

// The item's key sealed under the vault key, read from the local row (in the trash
// or not). Every failure keeps the core error's own text but is other(): a locked
// vault here is not a session refusal of the share.
CoreResult<std::vector<std::uint8_t>> local_item_key(session::SessionHandle& session,
                                                     const common::Uuid& item_id) {
    // The key leaves the callback still sealed; create_share unwraps it once the recipient has
    // been checked.
    auto sealed = session.with_db([&](storage::Database& db)
                                      -> CoreResult<std::vector<std::uint8_t>> {
        auto row = db.get_item(item_id);
        if (!row) return std::unexpected(CoreError(row.error()));
        // The lookup can succeed and still hold no row, so this test is separate from the one for
        // a database error.
        if (!*row)
            return std::unexpected(
                CoreError::other("item " + item_id.to_string() + " not found locally"));
        if (!(*row)->enc_item_key)
            return std::unexpected(CoreError::other(
                "item has no enc_item_key \u2014 account not yet migrated to key hierarchy v1"));
        return std::move(*(*row)->enc_item_key);
    });
    if (!sealed) return std::unexpected(CoreError::other(sealed.error().message()));
    return std::move(*sealed);
}

// The payload both sides sign and check, from a share's fields.
CoreResult<std::vector<std::uint8_t>> share_payload(
    const common::Uuid& sender, const common::Uuid& recipient, const common::Uuid& item,
    Key32Span ephemeral, std::span<const std::uint8_t> sealed_key, std::string_view permission,
    const std::optional<common::Timestamp>& expires_at, const common::Timestamp& created_at) {
    std::optional<std::int64_t> expiry;
    // Both times enter the payload as whole seconds, and a share without an expiry passes an empty
    // optional, not a zero.
    if (expires_at) expiry = expires_at->seconds;
    auto payload = crypto::canonical_share_payload(sender, recipient, item, ephemeral, sealed_key,
                                                   permission, expiry, created_at.seconds);
    if (!payload) return std::unexpected(CoreError::other(payload.error().message()));
    return std::move(*payload);
}

// The sender's current keys checked against the fingerprint the service recorded
// for the share: the checks that keep a substituted key from being trusted.
CoreResult<UserKeys> sender_keys(const Context& context, const sp::SharedItemView& view) {
    auto info = fetch_user_keys(context, view.sender_email);
    if (!info) return std::unexpected(std::move(info.error()));
    auto sender = read_user_keys(*info, "sender");
    if (!sender) return std::unexpected(std::move(sender.error()));
    // A sender whose keys have changed since the share was made is refused here too, because the
    // lookup gives the current keys and the share carries the earlier fingerprint.
    if (!same_fingerprint(view.sender_pk_fingerprint, sender->fingerprint))
        return std::unexpected(
            CoreError::other("发送方公钥指纹不一致（C5）—— 拒绝解密，可能存在密钥替换"));
    return std::move(*sender);
}

// The item of a checked share, opened with the recipient's own X25519 key.
CoreResult<common::SecretString> open_item(const session::V1KeyMaterial& keys,
                                           const sp::SharedItemView& view, Key32Span ephemeral) {
    auto item_key = crypto::unwrap_item_key(keys.share_x25519_sk.bytes(), ephemeral,
                                            view.share.enc_item_key_for_recipient);
    if (!item_key)
        return std::unexpected(CoreError::other("share unwrap: " + item_key.error().message()));
    // The fixed-size span built below requires exactly 32 bytes; constructing it from another
    // length would be undefined behaviour.
    if (item_key->size() != 32)
        return std::unexpected(CoreError::other("item key length mismatch"));
    const crypto::ItemKey key(crypto::Key32(Key32Span(item_key->data(), 32)));
    auto plaintext = key.decrypt(view.item.data);
    if (!plaintext)
        return std::unexpected(
            CoreError::other("shared item decrypt: " + plaintext.error().message()));
    common::SecretString text(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    // Checked before the text is returned, so callers receive valid UTF-8 or an error. The error
    // names the position of the fault, not the item's content.
    if (auto fault = utf8_fault(text.view()))
        return std::unexpected(CoreError::other("shared item not UTF-8: " + *fault));
    return text;
}

}  // namespace

CoreResult<std::string> create_share(const Context& context, const session::V1KeyMaterial& keys,
                                     NewShare share) {
    // Exactly "view" is the interface's word for what the service calls "read".
    if (share.permission == "view") share.permission = "read";
    auto sealed_item_key = local_item_key(context.session, share.item_id);
    if (!sealed_item_key) return std::unexpected(std::move(sealed_item_key.error()));
    // This comes before the item key is unwrapped, so an unpinned recipient key ends the call with
    // the item key still sealed and no share request made.
    if (auto pinned = require_pinned_recipient(context.session, share.recipient_user_id,
                                               share.recipient_email, share.recipient_x25519_pk);
        !pinned)
        return std::unexpected(std::move(pinned.error()));
    // The signed payload names the sender by this id. open_share rebuilds the payload with the
    // sender_user_id the service reports, so the two ids must agree for the signature to verify.
    auto sender = parse_jwt_sub_uuid(context.access_token.view());
    if (!sender) return std::unexpected(std::move(sender.error()));

    auto item_key = crypto::ItemKey::unwrap_from(keys.vault_key, *sealed_item_key);
    if (!item_key)
        return std::unexpected(CoreError::other("unwrap item_key: " + item_key.error().message()));
    auto wrapped = crypto::wrap_item_key_for_recipient(share.recipient_x25519_pk, *item_key);
    if (!wrapped)
        return std::unexpected(CoreError::other("ECDH wrap: " + wrapped.error().message()));
    // The clock is read once, and the same value is both signed and sent. A second reading for the
    // request could fall in a later second and make the recipient's check fail.
    const common::Timestamp created_at = context.session.clock()->now();
    std::vector<std::uint8_t> sealed_for_recipient = std::move(wrapped->sealed);
    // The permission is already rewritten at this point, so a share asked for as "view" is signed
    // as "read", the same word the request carries.
    auto payload = share_payload(*sender, share.recipient_user_id, share.item_id,
                                 wrapped->ephemeral_public_key, sealed_for_recipient,
                                 share.permission, share.expires_at, created_at);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const crypto::Signature signature = crypto::sign_share(keys.share_ed25519_sk.bytes(), *payload);

    // The permission and the sealed key are moved into the request only now, because the payload
    // had to be built from them first.
    const sp::CreateShareRequest body{
        .recipient_email = std::move(share.recipient_email),
        .item_id = share.item_id,
        .ephemeral_x25519_pk = wrapped->ephemeral_public_key,
        .enc_item_key_for_recipient = std::move(sealed_for_recipient),
        .permission = std::move(share.permission),
        .expires_at = share.expires_at,
        .signature = std::vector<std::uint8_t>(signature.begin(), signature.end()),
        .created_at = created_at};
    return rest::create_share(context.transport, context.server_url, context.access_token.view(),
                              body);
}

// The list is returned as the REST call gave it; share signatures are verified only in open_share.
CoreResult<std::vector<sp::ShareInfo>> sent_shares(const Context& context) {
    return rest::list_sent_shares(context.transport, context.server_url,
                                  context.access_token.view());
}

CoreResult<std::vector<sp::ShareInfo>> received_shares(const Context& context) {
    return rest::list_received_shares(context.transport, context.server_url,
                                      context.access_token.view());
}

CoreResult<OpenedShare> open_share(const Context& context, const session::V1KeyMaterial& keys,
                                   const common::Uuid& share_id) {
    auto view = rest::get_shared_item(context.transport, context.server_url,
                                      context.access_token.view(), share_id);
    if (!view) return std::unexpected(std::move(view.error()));
    // This makes a further request, for the keys behind the address named in the answer.
    // Everything below relies on the keys it returns.
    auto sender = sender_keys(context, *view);
    if (!sender) return std::unexpected(std::move(sender.error()));

    const sp::ShareInfo& share = view->share;
    // The key arrives with a length set by the answer, so it is measured before the fixed-size
    // view is made.
    if (share.ephemeral_x25519_pk.size() != 32)
        return std::unexpected(CoreError::other("ephemeral pk length mismatch"));
    // This is a view into view->share, so that object must stay in place until open_item has
    // returned; it is moved into the result only at the end.
    const Key32Span ephemeral(share.ephemeral_x25519_pk.data(), 32);
    // Built from the answer's own fields in the order create_share used. If the permission, for
    // example, differs from the word that was signed, the payload differs and the signature does
    // not verify.
    auto payload = share_payload(share.sender_user_id, share.recipient_user_id, share.item_id,
                                 ephemeral, share.enc_item_key_for_recipient, share.permission,
                                 share.expires_at, share.created_at);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!crypto::verify_share(sender->ed25519_pk, *payload, share.signature))
        return std::unexpected(CoreError::other("分享签名验证失败（C5）—— 拒绝解密"));
    // The keys answered for the named sender are those of the account that signed: a
    // share of another account relabelled with this sender's address is not theirs.
    if (sender->user_id != share.sender_user_id)
        return std::unexpected(CoreError::other(std::string(kSenderNotSigner)));
    // This stands after the signature and signer checks so that a share failing them pins nothing.
    // No confirmed fingerprint is passed: keys seen for the first time are pinned as unverified,
    // and changed keys are refused.
    if (auto pinned = check_contact_keys(context.session, *sender, view->sender_email); !pinned)
        return std::unexpected(std::move(pinned.error()));
    // The expiry is the sender's, signed: a replayed answer cannot outlive it.
    if (share.expires_at && *share.expires_at <= context.session.clock()->now())
        return std::unexpected(CoreError::other(std::string(kShareExpired)));

    // Decryption starts only here. A share whose expiry equals the present time has already been
    // refused, since the comparison above includes equality.
    auto text = open_item(keys, *view, ephemeral);
    if (!text) return std::unexpected(std::move(text.error()));
    return OpenedShare{.share = std::move(view->share),
                       .sender_email = std::move(view->sender_email),
                       .sender_fingerprint = sender->fingerprint,
                       .item_plaintext = std::move(*text)};
}

// Dismissing and revoking need just the token and the share's id, so neither takes key material or
// consults the pinned keys.
CoreResult<void> dismiss_share(const Context& context, const common::Uuid& share_id) {
    return rest::dismiss_share(context.transport, context.server_url, context.access_token.view(),
                               share_id);
}

CoreResult<void> revoke_share(const Context& context, const common::Uuid& share_id) {
    return rest::revoke_share(context.transport, context.server_url, context.access_token.view(),
                              share_id);
}

}  // namespace corvane::core::sharing
