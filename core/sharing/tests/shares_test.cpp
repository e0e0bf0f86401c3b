// Sharing one item between two accounts on the service in-process: the recipient
// lookup, the share made, listed, opened, dismissed and revoked, the item key read
// from the local row, and a service that tampers with what it hands out.
#include "core/sharing/shares.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/routes/shares.hpp"
#include "cloud/routes/users.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "core/rest/shares.hpp"
#include "core/sharing/contact_keys.hpp"
#include "core/sharing/context.hpp"
#include "core/sharing/tests/sharing_fixture.hpp"
#include "core/sharing/user_keys.hpp"
#include "core/tests/vault_fixture.hpp"
#include "sync_protocol/share_messages.hpp"
#include "vault/item.hpp"

namespace corvane::core::sharing {
namespace {
namespace shares_test {

namespace sp = sync_protocol;
using cloud::testing::SyncDevice;

// These must equal the addresses of the fixture's accounts, since lookups go to the service by
// email.
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";
// Stored as the item's password, so the tampering test can search refusal messages for it.
constexpr const char* kSecret = "correct-h0rse";

// Builds a successful reply with the given body, which a test injects on one route in place of the
// service's own answer.
cloud::Injection answer(std::string body) {
    cloud::Injection injection;
    injection.status = 200u;
    injection.body = std::move(body);
    return injection;
}

// Ann owns one synced login item in each test. The helpers fix the roles, with ann sending and bob
// opening, and each call builds a fresh context.
class Shares : public testing::SharingTest {
protected:
    // The base SetUp has to run first, because it creates the devices that the rest of this method
    // uses.
    void SetUp() override {
        SharingTest::SetUp();
        auto made = vault::VaultItem::create(vault::ItemType::Login, "Team router",
                                             ann->session->clock()->now());
        auto section = vault::Section::create("default", "Details");
        section.add_field(vault::Field::text("username", "Username", "admin"));
        section.add_field(vault::Field::password("password", "Password", kSecret));
        made.sections.push_back(std::move(section));
        item = made;
        ASSERT_TRUE(ann->session->save_item(item));
        // Sharing hands the recipient the item's data through the service, so the saved item must
        // have been uploaded before a test shares it.
        ASSERT_TRUE(sync(*ann));
    }

    // Not a plain builder: the lookup asks the service for bob's keys and pins them in ann's
    // vault. Tests that depend on a pin get it from this call.
    NewShare to_bob(std::string permission = "view") {
        auto keys = look_up_recipient(context(*ann), kBob);
        // gtest evaluates the streamed text only when the expectation fails, so error() is not
        // read on a successful result.
        EXPECT_TRUE(keys) << keys.error().message();
        // A failed lookup has already marked the test as failed; default values merely let the
        // struct be completed, as this helper cannot stop the test.
        return NewShare{.item_id = item.id,
                        .recipient_user_id = keys ? keys->user_id : common::Uuid{},
                        .recipient_email = kBob,
                        .recipient_x25519_pk = keys ? keys->x25519_pk : crypto::PublicKey{},
                        .permission = std::move(permission),
                        .expires_at = std::nullopt};
    }
    // Sends the share as ann and turns the returned id text into a Uuid. A refused share yields a
    // default Uuid, with the failure already recorded.
    common::Uuid share(NewShare share) {
        auto id = create_share(context(*ann), keys(*ann), std::move(share));
        EXPECT_TRUE(id) << id.error().message();
        return id ? common::Uuid::parse(*id).value_or(common::Uuid{}) : common::Uuid{};
    }
    // Returns the result unchecked, because many tests expect a refusal and look at its error.
    CoreResult<OpenedShare> open(const common::Uuid& id) {
        return open_share(context(*bob), keys(*bob), id);
    }

    // The initial value is replaced in SetUp, once ann's session and its clock exist.
    vault::VaultItem item = core::testing::login("unused");
};

// Follows one share through its whole life. Dismissing and revoking come last, since each changes
// what the listings return.
TEST_F(Shares, TheRecipientListsAndOpensTheShareAndTheSenderRevokesIt) {
    // The recipient's keys as the sender sees them: the fingerprint is the recipient's own.
    const auto keys = look_up_recipient(context(*ann), kBob);
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->email, kBob);
    EXPECT_EQ(keys->user_id, user_id(*bob));
    EXPECT_EQ(keys->fingerprint, fingerprint(bob_account));
    EXPECT_EQ(keys->x25519_pk, bob_account.material.share_x25519_pk);
    EXPECT_EQ(keys->ed25519_pk, bob_account.material.share_ed25519_pk);

    const common::Uuid id = share(to_bob());
    const auto inbox = received_shares(context(*bob));
    ASSERT_TRUE(inbox) << inbox.error().message();
    ASSERT_EQ(inbox->size(), 1u);
    const sp::ShareInfo& row = (*inbox)[0];
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.sender_user_id, user_id(*ann));
    EXPECT_EQ(row.recipient_user_id, user_id(*bob));
    EXPECT_EQ(row.item_id, item.id);
    EXPECT_EQ(row.permission, "read");  // "view" went out as "read"
    EXPECT_FALSE(row.expires_at);
    EXPECT_FALSE(row.recipient_dismissed_at);
    EXPECT_EQ(row.peer_email, kAnn);
    const auto sent = sent_shares(context(*ann));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].id, id);
    EXPECT_EQ((*sent)[0].peer_email, kBob);
    // The lists are directional: a share that bob received is not among his sent ones, nor is
    // ann's among her received ones.
    EXPECT_TRUE(sent_shares(context(*bob))->empty());
    EXPECT_TRUE(received_shares(context(*ann))->empty());

    // Opened: the sender's item as the sender stored it.
    const auto opened = open(id);
    ASSERT_TRUE(opened) << opened.error().message();
    // Both sides are compared as items, not as bytes, so the check does not depend on how the
    // plaintext was serialized.
    EXPECT_EQ(vault::deserialize(opened->item_plaintext.view()).value(),
              ann->item(item.id).value());
    EXPECT_EQ(opened->sender_email, kAnn);
    EXPECT_EQ(opened->sender_fingerprint, fingerprint(ann_account));
    EXPECT_EQ(opened->share.id, id);
    EXPECT_EQ(opened->share.created_at, row.created_at);
    EXPECT_EQ(opened->share.permission, "read");

    ASSERT_TRUE(dismiss_share(context(*bob), id));
    // Dismissing only stamps the row, which stays in the recipient's list; it is the revocation
    // below that removes it.
    EXPECT_TRUE((*received_shares(context(*bob)))[0].recipient_dismissed_at);
    ASSERT_TRUE(revoke_share(context(*ann), id));
    EXPECT_TRUE(received_shares(context(*bob))->empty());
    const auto gone = open(id);
    ASSERT_FALSE(gone);
    // The service's refusal has kind Network, unlike the checks made on the device in the
    // tampering test, which report Other.
    EXPECT_EQ(gone.error().kind(), CoreError::Kind::Network);
    EXPECT_NE(gone.error().message().find("404 Not Found"), std::string::npos)
        << gone.error().message();
    // A refusal of dismiss or revoke names the request and the status, nothing of the body.
    const auto again = revoke_share(context(*ann), id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Network error: revoke → 404 Not Found");
    const auto late = dismiss_share(context(*bob), id);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Network error: dismiss share → 404 Not Found");
}

// Only the exact text "view" is translated, to "read". " view" and "View" differ by a space or a
// capital and go out unchanged.
TEST_F(Shares, PermissionAndExpiryAreSentAsTheUserGaveThem) {
    NewShare spaced = to_bob(" view");
    // The half second tests that an expiry with a fraction comes back equal and is still covered
    // by the signature.
    spaced.expires_at = common::parse_rfc3339("2031-06-01T12:00:00.5Z").value();
    // share takes its argument by value, so spaced stays intact for the comparison of the expiry
    // below.
    share(spaced);
    share(to_bob("View"));
    share(to_bob("view"));
    const auto rows = received_shares(context(*bob)).value();
    // The indexes below rely on the list being in the order in which the shares were made.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].permission, " view");
    EXPECT_EQ(rows[0].expires_at, spaced.expires_at);
    EXPECT_EQ(rows[1].permission, "View");
    EXPECT_EQ(rows[2].permission, "read");
    // Each opens: the signature covers the permission and the expiry as sent.
    for (const auto& row : rows) {
        const auto opened = open(row.id);
        EXPECT_TRUE(opened) << row.permission << ": " << opened.error().message();
    }
}

// A service that hands out something other than what the sender signed, or keys other
// than the user's own, is caught before anything is decrypted.
TEST_F(Shares, ATamperingServiceIsCaught) {
    // Made with no expiry, which the payload rebuilt further down has to match.
    const common::Uuid id = share(to_bob());
    const Context bob_context = context(*bob);
    // Calls the REST function directly instead of look_up_recipient, so it returns the raw reply
    // for editing and neither checks nor pins anything.
    const auto fetch = [&](std::string_view email) {
        return rest::get_recipient_pubkeys(bob_context.transport, bob_context.server_url,
                                           bob_context.access_token.view(), email)
            .value();
    };
    // Captured once as the starting point; each case alters its own copy, so changes do not add up
    // from one case to the next.
    const sp::SharedItemView genuine =
        rest::get_shared_item(bob_context.transport, bob_context.server_url,
                              bob_context.access_token.view(), id)
            .value();
    const sp::SharePubkeyInfo ann_keys = fetch(kAnn);
    const sp::SharePubkeyInfo bob_published = fetch(kBob);

    // Keys of the service's own, and a signature of the genuine payload made with them.
    const auto mallory_ed = crypto::generate_ed25519_keypair().value();
    const auto mallory_x = crypto::generate_x25519_keypair().value();
    // The messages carry keys as vectors, whose length can vary, while the key pairs hold them as
    // arrays, hence the copies.
    const std::vector<std::uint8_t> mallory_ed_pk(mallory_ed.public_key.begin(),
                                                  mallory_ed.public_key.end());
    const std::vector<std::uint8_t> mallory_x_pk(mallory_x.public_key.begin(),
                                                 mallory_x.public_key.end());
    const auto mallory_fp = crypto::pubkey_fingerprint(mallory_ed.public_key, mallory_x.public_key);
    const sp::ShareInfo& s = genuine.share;
    // Built from the same fields as the sender's payload, with nullopt for the absent expiry. The
    // fixed-size span requires the ephemeral key to hold at least 32 bytes.
    const auto payload =
        crypto::canonical_share_payload(
            s.sender_user_id, s.recipient_user_id, s.item_id,
            std::span<const std::uint8_t, 32>(s.ephemeral_x25519_pk.data(), 32),
            s.enc_item_key_for_recipient, s.permission, std::nullopt, s.created_at.seconds)
            .value();
    const auto mallory_signature = crypto::sign_share(mallory_ed.seed.bytes(), payload);
    // Swaps both public keys but keeps the user id and email. With own_fingerprint false the
    // user's real fingerprint remains and contradicts the keys; with true the reply agrees with
    // itself. info is a copy, so the fetched replies stay unchanged.
    const auto keys_of = [&](sp::SharePubkeyInfo info, bool own_fingerprint) {
        info.ed25519_pk = mallory_ed_pk;
        info.x25519_pk = mallory_x_pk;
        if (own_fingerprint) info.fingerprint.assign(mallory_fp.begin(), mallory_fp.end());
        return common::json::write(info);
    };

    // The first text is expected when the sender's looked-up keys do not give the fingerprint
    // recorded with the share, the second when they do but the signature does not verify.
    constexpr const char* kFingerprint = "发送方公钥指纹不一致（C5）—— 拒绝解密，可能存在密钥替换";
    constexpr const char* kSignature = "分享签名验证失败（C5）—— 拒绝解密";
    // The messages also pin down the order of checks. Replacing the keys alone stops at the
    // fingerprint; replacing the recorded fingerprint as well gets past that step and stops at the
    // signature, which ann made with her own key. The item data is not part of the signed payload,
    // so changing it is noticed only when decrypting.
    const struct {
        const char* what;
        std::function<void(sp::SharedItemView&)> change;
        std::optional<std::string> sender_keys;  // the lookup of the sender, when swapped
        std::string message;
    } cases[] = {
        {"permission widened", [](auto& v) { v.share.permission = "write"; }, {}, kSignature},
        {"expiry added",
         [](auto& v) {
             // Second 1 is long past on bob's clock, yet the signature message is expected, so the
             // signature is checked before the expiry.
             v.share.expires_at = common::Timestamp{1, 0};
         },
         {},
         kSignature},
        {"creation moved a second",
         [](auto& v) { v.share.created_at.seconds += 1; },
         {},
         kSignature},
        {"another recipient",
         [&](auto& v) { v.share.recipient_user_id = ann_keys.user_id; },
         {},
         kSignature},
        {"another sender",
         [&](auto& v) { v.share.sender_user_id = bob_published.user_id; },
         {},
         kSignature},
        {"another item id",
         [](auto& v) { v.share.item_id = common::Uuid::new_v4(); },
         {},
         kSignature},
        {"wrapped key changed",
         [](auto& v) { v.share.enc_item_key_for_recipient[0] ^= 1; },
         {},
         kSignature},
        {"ephemeral key changed",
         [](auto& v) { v.share.ephemeral_x25519_pk[5] ^= 1; },
         {},
         kSignature},
        {"signature changed", [](auto& v) { v.share.signature[10] ^= 1; }, {}, kSignature},
        {"signature cut short", [](auto& v) { v.share.signature.pop_back(); }, {}, kSignature},
        {"signature by the service's key, its keys answered",
         [&](auto& v) {
             // The signature is well formed and covers the genuine payload; what is wrong is the
             // key that made it.
             v.share.signature.assign(mallory_signature.begin(), mallory_signature.end());
         },
         {},
         kSignature},
        {"sender keys swapped", [](auto&) {}, keys_of(ann_keys, false), kFingerprint},
        {"sender keys and recorded fingerprint swapped",
         [&](auto& v) { v.sender_pk_fingerprint.assign(mallory_fp.begin(), mallory_fp.end()); },
         keys_of(ann_keys, true), kSignature},
        {"recorded fingerprint cut short",
         [](auto& v) { v.sender_pk_fingerprint.pop_back(); },
         {},
         kFingerprint},
        {"ephemeral key of 31 bytes",
         [](auto& v) { v.share.ephemeral_x25519_pk.pop_back(); },
         {},
         "ephemeral pk length mismatch"},
        {"short sender key", [](auto&) {},
         [&] {
             // One byte less gives 31 instead of 32. The lambda is called on the spot because the
             // field takes the finished JSON text.
             auto info = ann_keys;
             info.ed25519_pk.pop_back();
             return common::json::write(info);
         }(),
         "sender pubkey length mismatch"},
        {"item data changed",
         [](auto& v) { v.item.data.back() ^= 1; },
         {},
         "shared item decrypt: "},
    };
    for (const auto& c : cases) {
        sp::SharedItemView view = genuine;
        c.change(view);
        server.inject(cloud::routes::kSharedItem, answer(common::json::write(view)));
        // Without replacement keys, the sender lookup is answered by the real service with ann's
        // genuine keys.
        if (c.sender_keys) server.inject(cloud::routes::kSharePubkeys, answer(*c.sender_keys));
        const auto refused = open(id);
        // Drops an answer that an early refusal may have left unused, which would otherwise be
        // served to a later case.
        server.clear_injections();
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::Other) << c.what;
        EXPECT_TRUE(refused.error().message().starts_with(c.message))
            << c.what << ": " << refused.error().message();
        // No refusal may carry the item's password in its message, wherever the opening stopped.
        EXPECT_EQ(refused.error().message().find(kSecret), std::string::npos) << c.what;
    }
    // Unchanged, the same share opens.
    const auto opened = open(id);
    // Success here also shows that the refused attempts, some with replaced sender keys, did not
    // pin those keys for ann in bob's vault.
    ASSERT_TRUE(opened) << opened.error().message();

    // The recipient's keys swapped when the sender looks them up: with the recipient's
    // fingerprint left beside them the lookup is refused; with the service's own
    // fingerprint they are not the keys first seen for the recipient, and refused too.
    server.inject(cloud::routes::kSharePubkeys, answer(keys_of(bob_published, false)));
    // The recomputed fingerprint differs from the one stated in the same reply, so this fails
    // before the pinned keys are consulted.
    const auto mismatched = look_up_recipient(context(*ann), kBob);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind(), CoreError::Kind::Other);
    EXPECT_TRUE(mismatched.error().message().starts_with("recipient pubkey fingerprint mismatch"))
        << mismatched.error().message();
    server.inject(cloud::routes::kSharePubkeys, answer(keys_of(bob_published, true)));
    const auto swapped = look_up_recipient(context(*ann), kBob);
    ASSERT_FALSE(swapped);
    // This reply is consistent in itself, so only the pin that to_bob left at the start of the
    // test can tell the keys apart.
    EXPECT_TRUE(swapped.error().message().starts_with(kContactKeysChanged))
        << swapped.error().message();
    // The message has to show the new fingerprint in hex, the form in which a confirmation is
    // passed back to look_up_recipient.
    EXPECT_NE(swapped.error().message().find(common::hex_encode(mallory_fp)), std::string::npos);
    auto short_key = bob_published;
    short_key.x25519_pk.pop_back();
    server.inject(cloud::routes::kSharePubkeys, answer(common::json::write(short_key)));
    const auto cut = look_up_recipient(context(*ann), kBob);
    ASSERT_FALSE(cut);
    // The fingerprint would not match this key either, so the exact message shows that the length
    // is checked first.
    EXPECT_EQ(cut.error().message(), "recipient pubkey length mismatch");
}

// The keys of each contact as first seen are the ones used and trusted: a lookup that
// answers other keys (with their own, matching fingerprint) is refused as a change, no
// share is wrapped for them, and only a fingerprint the user confirmed lets new keys in.
TEST_F(Shares, ContactKeysArePinnedOnFirstSight) {
    const NewShare genuine = to_bob();  // pins bob's keys in ann's vault
    const auto mallory_ed = crypto::generate_ed25519_keypair().value();
    const auto mallory_x = crypto::generate_x25519_keypair().value();
    const auto mallory_fp = crypto::pubkey_fingerprint(mallory_ed.public_key, mallory_x.public_key);
    const Context ann_context = context(*ann);
    // Fetched through the REST function, so that preparing the reply leaves ann's pin alone.
    auto services_keys = rest::get_recipient_pubkeys(ann_context.transport, ann_context.server_url,
                                                     ann_context.access_token.view(), kBob)
                             .value();
    // Keys and fingerprint are replaced together while bob's id and email stay. The reply then
    // passes the length and fingerprint checks, leaving the pin as the only reason to refuse.
    services_keys.ed25519_pk.assign(mallory_ed.public_key.begin(), mallory_ed.public_key.end());
    services_keys.x25519_pk.assign(mallory_x.public_key.begin(), mallory_x.public_key.end());
    services_keys.fingerprint.assign(mallory_fp.begin(), mallory_fp.end());
    const std::string substituted = common::json::write(services_keys);
    const std::string mallory_hex = common::hex_encode(mallory_fp);

    std::string one_digit_off = mallory_hex;
    // Any digit other than '0' becomes '0', and '0' becomes '1', so the text always differs in
    // exactly one place and remains valid hex of the right length.
    one_digit_off[10] = one_digit_off[10] == '0' ? '1' : '0';
    // Neither a missing confirmation nor one for other keys may replace the pin. Confirming bob's
    // earlier fingerprint does not help, because the confirmation has to match the keys just
    // answered.
    const struct {
        const char* what;
        std::optional<std::string> confirmed;
    } lookups[] = {
        {"changed keys", std::nullopt},
        {"the earlier fingerprint confirmed", common::hex_encode(fingerprint(bob_account))},
        {"a fingerprint one digit off confirmed", one_digit_off},
    };
    for (const auto& c : lookups) {
        SCOPED_TRACE(c.what);
        // An injected answer serves one lookup: nothing clears it here, yet the genuine lookup
        // after the loop gets the service's own reply.
        server.inject(cloud::routes::kSharePubkeys, answer(substituted));
        const auto refused = look_up_recipient(ann_context, kBob, c.confirmed);
        ASSERT_FALSE(refused);
        // A changed contact is reported as InvalidArgument, whereas a reply that contradicts
        // itself is Other.
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidArgument);
        EXPECT_TRUE(refused.error().message().starts_with(kContactKeysChanged))
            << refused.error().message();
    }
    // The key the interface might still pass on wraps nothing.
    NewShare to_service = genuine;
    // Id and email are still bob's, so create_share has to compare the key itself with the pinned
    // one.
    to_service.recipient_x25519_pk = mallory_x.public_key;
    const std::size_t before = server.requests().size();
    const auto wrapped = create_share(ann_context, keys(*ann), to_service);
    ASSERT_FALSE(wrapped);
    EXPECT_TRUE(wrapped.error().message().starts_with(kContactKeysChanged));
    // An unchanged request count proves that the refusal was made on the device and nothing was
    // sent.
    EXPECT_EQ(server.requests().size(), before);
    // The genuine keys still look up and share.
    ASSERT_TRUE(look_up_recipient(ann_context, kBob));
    // Uses the key from the first lookup, so it also shows that the refused attempts left the pin
    // as it was.
    share(genuine);

    // Keys the user confirmed, in any letter case, replace the pin: then the earlier
    // ones are the change.
    std::string upper = mallory_hex;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    server.inject(cloud::routes::kSharePubkeys, answer(substituted));
    // The leading space and the newline stand for a sloppy paste; fingerprint_matches trims white
    // space and ignores case.
    const auto confirmed = look_up_recipient(ann_context, kBob, " " + upper + "\n");
    ASSERT_TRUE(confirmed) << confirmed.error().message();
    EXPECT_EQ(confirmed->fingerprint, mallory_fp);
    // Nothing is injected now, so the service answers bob's real keys, and these no longer equal
    // the pin.
    const auto old_keys = look_up_recipient(ann_context, kBob);
    ASSERT_FALSE(old_keys);
    EXPECT_TRUE(old_keys.error().message().starts_with(kContactKeysChanged));
    // Confirmation works in both directions: bob's own fingerprint brings his genuine keys back.
    ASSERT_TRUE(look_up_recipient(ann_context, kBob, common::hex_encode(fingerprint(bob_account))));
}

// What the recipient is shown as a share's sender is the account that signed it, with
// the keys first seen for that address, while the signed expiry lasts.
TEST_F(Shares, ASenderIsTheSignerWithTheirPinnedKeysAndTheExpiryHolds) {
    // A third account shares with bob; the service relabels it as ann's.
    const cloud::testing::SyncAccount carl_account{"carl@example.com"};
    // Carl must be registered before his device signs in, and his item synced before he shares it.
    ASSERT_TRUE(carl_account.register_with(server));
    SyncDevice carl("carl", carl_account, server, 23);
    ASSERT_TRUE(carl.ready());
    auto carls_item = core::testing::login("Carl's router");
    ASSERT_TRUE(carl.session->save_item(carls_item));
    ASSERT_TRUE(sync(carl));
    // Also pins bob's keys in carl's vault; each sender keeps pins of their own.
    const auto bob_keys = look_up_recipient(context(carl), kBob).value();
    const auto carls_share = create_share(context(carl), keys(carl),
                                          NewShare{.item_id = carls_item.id,
                                                   .recipient_user_id = bob_keys.user_id,
                                                   .recipient_email = kBob,
                                                   .recipient_x25519_pk = bob_keys.x25519_pk,
                                                   .permission = "view",
                                                   .expires_at = std::nullopt});
    ASSERT_TRUE(carls_share) << carls_share.error().message();
    const auto carls_id = common::Uuid::parse(*carls_share).value();

    // Bob has opened a genuine share of ann's, so her keys are pinned in his vault.
    NewShare expiring = to_bob();
    // Read from bob's clock, because that is the one the expiry is compared with when he opens the
    // share.
    const common::Timestamp now = bob_clock->now();
    expiring.expires_at = common::Timestamp{now.seconds + 3600, 0};
    const common::Uuid anns_id = share(expiring);
    // Needed for the second case below, which is refused only because ann's address already has
    // pinned keys.
    ASSERT_TRUE(open(anns_id));

    const Context bob_context = context(*bob);
    auto relabelled = rest::get_shared_item(bob_context.transport, bob_context.server_url,
                                            bob_context.access_token.view(), carls_id)
                          .value();
    // Only the displayed address changes. The signed fields still name carl as sender, so his
    // signature remains valid under his own keys.
    relabelled.sender_email = kAnn;
    const auto anns_keys =
        rest::get_recipient_pubkeys(bob_context.transport, bob_context.server_url,
                                    bob_context.access_token.view(), kAnn)
            .value();
    auto carls_keys =
        rest::get_recipient_pubkeys(bob_context.transport, bob_context.server_url,
                                    bob_context.access_token.view(), "carl@example.com")
            .value();
    // First form: carl's id and keys under ann's address, so the id agrees with the signed sender
    // and the pin has to refuse.
    carls_keys.email = kAnn;
    auto under_anns_id = carls_keys;
    // Second form: ann's id beside carl's keys. The signature verifies, but the account looked up
    // is not the one named in the signed share.
    under_anns_id.user_id = anns_keys.user_id;

    // The first case breaks the pin as well, so its message shows that the sender's id is compared
    // before the pinned keys.
    const struct {
        const char* what;
        sp::SharePubkeyInfo sender_lookup;
        std::string message;
    } cases[] = {
        {"the signer's keys under ann's user id", under_anns_id, std::string(kSenderNotSigner)},
        {"the signer's keys and id under ann's address", carls_keys,
         std::string(kContactKeysChanged)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both routes are replaced, so the item reply and the sender lookup tell the same false
        // story.
        server.inject(cloud::routes::kSharedItem, answer(common::json::write(relabelled)));
        server.inject(cloud::routes::kSharePubkeys, answer(common::json::write(c.sender_lookup)));
        const auto refused = open(carls_id);
        server.clear_injections();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
    }
    // Unchanged, carl's share opens as carl's.
    const auto carls = open(carls_id);
    ASSERT_TRUE(carls) << carls.error().message();
    // Reported under his own address, so the relabelled attempts left nothing behind.
    EXPECT_EQ(carls->sender_email, "carl@example.com");

    // Past its signed expiry by this device's clock, ann's share no longer opens, even
    // from an answer the service replays.
    const auto replayed = rest::get_shared_item(bob_context.transport, bob_context.server_url,
                                                bob_context.access_token.view(), anns_id)
                              .value();
    // One second beyond the signed limit: the share ends at now + 3600 and the clock reads now +
    // 3601.
    bob_clock->set({now.seconds + 3601, 0});
    server.inject(cloud::routes::kSharedItem, answer(common::json::write(replayed)));
    const auto expired = open(anns_id);
    // Restored before the assertions, so that the final open runs at a time when the share is
    // still valid.
    bob_clock->set(now);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), CoreError::other(std::string(kShareExpired)));
    // The refusal depended on the clock alone and leaves no lasting mark; the same share opens
    // again.
    ASSERT_TRUE(open(anns_id));
}

// The item's key comes from its local row, which must exist and hold one; every
// failure of that read is reported in its own words as other(), before any request.
TEST_F(Shares, TheItemKeyIsReadFromTheLocalRow) {
    // The lookup happens here, before any request is counted, and its result is the template for
    // each share below.
    const NewShare genuine = to_bob();
    // An item in the trash can still be shared.
    auto trashed = core::testing::login("Old router");
    ASSERT_TRUE(ann->session->save_item(trashed));
    // Synced before and after the deletion, so the service knows the item and also that it is in
    // the trash.
    ASSERT_TRUE(sync(*ann));
    ASSERT_TRUE(ann->session->delete_item(trashed.id));
    ASSERT_TRUE(sync(*ann));
    NewShare from_trash = genuine;
    from_trash.item_id = trashed.id;
    const auto shared = create_share(context(*ann), keys(*ann), from_trash);
    EXPECT_TRUE(shared) << shared.error().message();

    auto unmigrated = core::testing::sealed_row(core::testing::login("Legacy"), keys(*ann));
    // Leaves a row that exists but has no key of its own, which sets this case apart from a
    // missing row.
    unmigrated.enc_item_key.reset();
    // Written straight into the database, because the row must be stored without its key just as
    // it was built.
    ASSERT_TRUE(ann->db([&](storage::Database& db) -> CoreResult<void> {
        core::testing::put_row(db, unmigrated);
        return {};
    }));
    // A freshly made id that no local row has.
    const common::Uuid absent = common::Uuid::new_v4();
    const struct {
        const char* what;
        common::Uuid item_id;
        std::string message;
    } cases[] = {
        {"an item only on another device", absent,
         "item " + absent.to_string() + " not found locally"},
        {"a row from before the key hierarchy", unmigrated.id,
         "item has no enc_item_key \u2014 account not yet migrated to key hierarchy v1"},
    };
    // Copied while the session is unlocked; the case after the lock still needs keys to pass in.
    const auto keys_before = keys(*ann);
    for (const auto& c : cases) {
        const std::size_t before = server.requests().size();
        NewShare share = genuine;
        share.item_id = c.item_id;
        const auto refused = create_share(context(*ann), keys_before, share);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::Other) << c.what;
        EXPECT_EQ(refused.error().message(), c.message) << c.what;
        // Both failures come from the local read, so the service must not have seen a request.
        EXPECT_EQ(server.requests().size(), before) << c.what;
    }
    // A lock after the keys were copied closes the database: "Not unlocked", still
    // other() and not the session's refusal.
    const Context still_signed_in = context(*ann);
    ann->session->lock();
    // Context and keys are both still in hand, so this call gets as far as the database, which is
    // what refuses it.
    const auto locked = create_share(still_signed_in, keys_before, genuine);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(locked.error().message(), "Not unlocked");
    // The lock wiped the keys: a flow that starts now has none.
    const auto none = sharing_keys(still_signed_in);
    // Unlike the call above, sharing_keys asks the session itself and does not use the copy.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), CoreError::other(std::string(kNoKeys)));
    // The second argument replaces the default message when there are no keys.
    EXPECT_EQ(sharing_keys(still_signed_in, "no keys here").error().message(), "no keys here");
}

TEST_F(Shares, WithoutASignInThereIsNoContext) {
    // Removes the sign-in while the session stays unlocked, so the missing sign-in is the only
    // cause of the failure.
    ann->manager->clear();
    // Calls make_context directly, because the fixture's context() takes value() and would throw
    // instead of returning the error.
    const auto none = make_context(*ann->session, *ann->manager->http_client(), *ann->manager);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), CoreError::other("Cloud sync not configured"));
}

}  // namespace shares_test
}  // namespace
}  // namespace corvane::core::sharing
