// Key pairs, fingerprints, keys wrapped for another user and the signed payloads.
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "crypto/share.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace share_test {

using testing::bytes_of;
using testing::hex;
using testing::RandomSourceOverride;
using testing::unhex;

// Checks sharing from key pairs to signed payloads against fixed vectors and exact byte offsets. A
// wrap function draws an ephemeral key and a nonce, derives a wrap key for the recipient's public
// key and seals the item or vault key; the matching unwrap function rebuilds that wrap key from
// the recipient's secret and the ephemeral public key. The payload builders then lay the sealed
// blob and its context out as bytes for sign_share and verify_share. The constants below are
// shared by the tests and are never changed.
PublicKey pk(std::string_view text) {
    PublicKey out{};
    const auto bytes = unhex(text);
    // Copies 32 bytes without looking at the size, so the text must hold at least 64 hex digits.
    std::copy_n(bytes.begin(), 32, out.begin());
    return out;
}

// The result is dereferenced unchecked, so this is for constants known to be well formed.
Key32 sk(std::string_view text) { return *Key32::from_bytes(unhex(text)); }

// RFC 7748 section 6.1 and RFC 8032 section 7.1 test 1.
const Key32 kAliceX = sk("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const PublicKey kAliceXPub = pk("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key32 kBobX = sk("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const PublicKey kBobXPub = pk("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const Key32 kEdSeed = sk("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const PublicKey kEdPub = pk("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// The three ids differ from each other, so two swapped fields would show up in the layout tests.
const common::Uuid kSender = *common::Uuid::parse("11111111-2222-4333-8444-555555555555");
const common::Uuid kRecipient = *common::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const common::Uuid kItem = *common::Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");

TEST(Ed25519, Rfc8032Vectors) {
    const struct {
        const char *seed, *pub, *message, *signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46b"
         "d25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c"
         "387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
         "84dc659"
         "4a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        const auto message = unhex(c.message);
        // Ed25519 signatures have no random part, so the output can be compared with the published
        // one digit for digit. The messages are zero, one and two bytes long, which covers empty
        // input.
        const Signature signature = sign_share(sk(c.seed).bytes(), message);
        EXPECT_EQ(hex(signature), c.signature);
        EXPECT_TRUE(verify_share(unhex(c.pub), message, signature));
    }
}

TEST(KeyPairs, MatchOnlyWhenBothPairsBelong) {
    EXPECT_TRUE(keypairs_match(kEdSeed.bytes(), kEdPub, kAliceX.bytes(), kAliceXPub));
    // Breaks one pair at a time: here the X25519 public key is Bob's, next the Ed25519 one is
    // wrong. A check that looked at only one pair would pass one of the two.
    EXPECT_FALSE(keypairs_match(kEdSeed.bytes(), kEdPub, kAliceX.bytes(), kBobXPub));
    EXPECT_FALSE(keypairs_match(kEdSeed.bytes(), kBobXPub, kAliceX.bytes(), kAliceXPub));

    auto ed = generate_ed25519_keypair();
    auto x = generate_x25519_keypair();
    ASSERT_TRUE(ed && x);
    EXPECT_TRUE(
        keypairs_match(ed->seed.bytes(), ed->public_key, x->secret_key.bytes(), x->public_key));
}

TEST(KeyPairs, GenerationReportsAFailingRandomSource) {
    // One override serves both calls, as the failing source keeps no state and refuses each
    // request.
    RandomSourceOverride source(testing::failing_source());
    EXPECT_EQ(generate_ed25519_keypair().error(), CryptoError::random_generation());
    EXPECT_EQ(generate_x25519_keypair().error(), CryptoError::random_generation());
}

TEST(Fingerprint, IsBlake3OfBothKeysInOrder) {
    const Fingerprint fp = pubkey_fingerprint(kEdPub, kAliceXPub);
    // The hash input is just the 64 joined bytes, Ed25519 key first, with no label or separator.
    // Swapping the keys therefore gives another fingerprint.
    std::vector<std::uint8_t> joined(kEdPub.begin(), kEdPub.end());
    joined.insert(joined.end(), kAliceXPub.begin(), kAliceXPub.end());
    EXPECT_EQ(fp, blake3(joined));
    EXPECT_NE(fp, pubkey_fingerprint(kAliceXPub, kEdPub));
}

TEST(WrappedKeys, FollowTheDocumentedConstruction) {
    // With Alice's RFC 7748 key as the ephemeral secret, the wrap key must be HKDF
    // over the RFC's shared secret: peers rebuild exactly this.
    const auto item_key = testing::filled_key<ItemKey>(0x77);
    WrappedKey wrapped;
    {
        // The script holds exactly 32 bytes. Once the ephemeral key has taken them, 0 are left for
        // the 24-byte nonce, and the source refuses instead of giving a short answer.
        RandomSourceOverride source(testing::scripted_source(
            std::vector<std::uint8_t>(kAliceX.bytes().begin(), kAliceX.bytes().end())));
        // Only the ephemeral key is scripted: the nonce draw fails and is reported.
        auto attempt = wrap_item_key_for_recipient(kBobXPub, item_key);
        ASSERT_FALSE(attempt);
        EXPECT_EQ(attempt.error(), CryptoError::random_generation());
    }
    {
        std::vector<std::uint8_t> script(kAliceX.bytes().begin(), kAliceX.bytes().end());
        // Keeps the 32 key bytes and appends 24 bytes of 0x33 for the nonce. This relies on the
        // key being drawn before the nonce; the other order would give a different ephemeral key.
        script.resize(32 + 24, 0x33);
        RandomSourceOverride source(testing::scripted_source(script));
        auto result = wrap_item_key_for_recipient(kBobXPub, item_key);
        ASSERT_TRUE(result);
        wrapped = *result;
    }
    // Proves that the scripted bytes really became the ephemeral secret, without which the shared
    // secret below would not apply.
    EXPECT_EQ(wrapped.ephemeral_public_key, kAliceXPub);
    // Rebuilds the wrap key without the unwrap function, so a change made alike to wrapping and
    // unwrapping is still caught. Changing the label would leave keys that are already wrapped
    // impossible to open.
    auto wrap_key =
        hkdf_sha256_key(unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"),
                        "corvane:share-wrap:v1");
    ASSERT_TRUE(wrap_key);
    auto opened = aead::decrypt(*wrap_key, wrapped.sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->span(), item_key.bytes()));

    // The same blob must also open the regular way, from Bob's secret and the ephemeral public
    // key.
    auto unwrapped = unwrap_item_key(kBobX.bytes(), wrapped.ephemeral_public_key, wrapped.sealed);
    ASSERT_TRUE(unwrapped);
    EXPECT_TRUE(std::ranges::equal(unwrapped->span(), item_key.bytes()));
}

TEST(WrappedKeys, RoundTripsAndRefusals) {
    const auto key = testing::filled_key<ItemKey>(0x11);
    // Same key and recipient twice: the fresh ephemeral key and nonce must make the results
    // differ.
    auto a = wrap_item_key_for_recipient(kBobXPub, key);
    auto b = wrap_item_key_for_recipient(kBobXPub, key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->ephemeral_public_key, b->ephemeral_public_key);
    EXPECT_NE(a->sealed, b->sealed);
    // 6 header bytes, a 24-byte nonce, the 32-byte key and a 16-byte tag.
    EXPECT_EQ(a->sealed.size(), 78u);
    for (const auto* w : {&*a, &*b}) {
        auto opened = unwrap_item_key(kBobX.bytes(), w->ephemeral_public_key, w->sealed);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(std::ranges::equal(opened->span(), key.bytes()));
    }

    const auto vault_key = testing::filled_key<VaultKey>(0x12);
    auto vault = wrap_vault_key_for_grantee(kBobXPub, vault_key);
    ASSERT_TRUE(vault);
    auto opened_vault =
        unwrap_vault_key_from_grantor(kBobX.bytes(), vault->ephemeral_public_key, vault->sealed);
    ASSERT_TRUE(opened_vault);
    EXPECT_TRUE(std::ranges::equal(opened_vault->span(), vault_key.bytes()));

    // Works on a copy because the intact blob is still needed by the other cases.
    SealedBlob damaged = a->sealed;
    damaged.back() ^= 1;
    // The calls run while this array is being filled; the loop only looks at their results. Each
    // case changes one thing about an otherwise good call, and all must end in the same decryption
    // error, so callers cannot tell the causes apart. The two label cases show that item and vault
    // wraps are not interchangeable, even for the same recipient.
    const struct {
        const char* name;
        CryptoResult<common::SecretBytes> result;
    } refusals[] = {
        {"other label",
         unwrap_vault_key_from_grantor(kBobX.bytes(), a->ephemeral_public_key, a->sealed)},
        {"other label reversed",
         unwrap_item_key(kBobX.bytes(), vault->ephemeral_public_key, vault->sealed)},
        {"wrong secret key", unwrap_item_key(kAliceX.bytes(), a->ephemeral_public_key, a->sealed)},
        {"wrong ephemeral key", unwrap_item_key(kBobX.bytes(), b->ephemeral_public_key, a->sealed)},
        {"damaged blob", unwrap_item_key(kBobX.bytes(), a->ephemeral_public_key, damaged)},
        // A small-order ephemeral key gives an all-zero secret; it must not open.
        {"zero ephemeral key", unwrap_item_key(kBobX.bytes(), PublicKey{}, a->sealed)},
    };
    for (const auto& r : refusals) {
        ASSERT_FALSE(r.result) << r.name;
        EXPECT_EQ(r.result.error(), CryptoError::decryption()) << r.name;
    }
}

TEST(WrappedKeys, SmallOrderRecipientKeysAreRefused) {
    // The identity point and the point of order 8 used in published low-order lists.
    const PublicKey low_order[] = {
        PublicKey{},
        pk("0100000000000000000000000000000000000000000000000000000000000000"),
        pk("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    };
    // With such a point X25519 yields an all-zero secret whatever the ephemeral key is, so the
    // wrap key would depend on neither side. Wrapping reports this as key_derivation, whereas
    // unwrapping with a zero ephemeral key reports decryption.
    for (const auto& point : low_order) {
        auto item = wrap_item_key_for_recipient(point, testing::filled_key<ItemKey>(0x22));
        ASSERT_FALSE(item) << hex(point);
        EXPECT_EQ(item.error(), CryptoError::key_derivation());
        auto vault = wrap_vault_key_for_grantee(point, testing::filled_key<VaultKey>(0x22));
        ASSERT_FALSE(vault);
        EXPECT_EQ(vault.error(), CryptoError::key_derivation());
    }
}

// Everything but the expiry is fixed, so two results can differ only in those 8 bytes. The blob is
// 78 bytes long, like a real wrapped key.
std::vector<std::uint8_t> share_payload(std::optional<std::int64_t> expires_at) {
    const std::vector<std::uint8_t> sealed(78, 0xab);
    return *canonical_share_payload(kSender, kRecipient, kItem, kAliceXPub, sealed, "view",
                                    expires_at, 1'700'000'000);
}

TEST(SharePayload, Layout) {
    const auto payload = share_payload(std::nullopt);
    // 1 + 3 * 16 + 32 + 4 + 78 + 2 + 4 + 8 + 8 = 185. Signatures cover these exact bytes, so
    // moving or resizing a field invalidates existing ones.
    ASSERT_EQ(payload.size(), 185u);
    EXPECT_EQ(payload[0], 0x01);
    EXPECT_EQ(hex(std::span(payload).subspan(1, 16)), "11111111222243338444555555555555");
    EXPECT_EQ(hex(std::span(payload).subspan(17, 16)), hex(kRecipient.bytes));
    EXPECT_EQ(hex(std::span(payload).subspan(33, 16)), hex(kItem.bytes));
    EXPECT_EQ(hex(std::span(payload).subspan(49, 32)), hex(kAliceXPub));
    // Lengths and times are big-endian: 0x4e is 78, the size of the blob that follows.
    EXPECT_EQ(hex(std::span(payload).subspan(81, 4)), "0000004e");
    EXPECT_EQ(payload[85], 0xab);
    // The blob starts at 85, so 85 + 78 - 1 = 162 is its last byte and the permission length
    // follows at 163.
    EXPECT_EQ(payload[162], 0xab);
    EXPECT_EQ(hex(std::span(payload).subspan(163, 2)), "0004");
    EXPECT_EQ(std::string(payload.begin() + 165, payload.begin() + 169), "view");
    EXPECT_EQ(hex(std::span(payload).subspan(169, 8)), "0000000000000000");
    EXPECT_EQ(hex(std::span(payload).subspan(177, 8)), "000000006553f100");

    // A missing expiry is written as 0, so the payload cannot tell it from an expiry of 0.
    EXPECT_EQ(share_payload(std::nullopt), share_payload(0));
    // Negative times keep their sign as 64-bit two's complement, so -2 ends in fe.
    const auto expiring = share_payload(-2);
    EXPECT_EQ(hex(std::span(expiring).subspan(169, 8)), "fffffffffffffffe");
}

TEST(EmergencyInvitePayload, Layout) {
    const Fingerprint fp = pubkey_fingerprint(kEdPub, kBobXPub);
    const std::vector<std::uint8_t> sealed(78, 0xcd);
    auto payload = canonical_emergency_invite_payload(kSender, kRecipient, fp, kAliceXPub, sealed,
                                                      "view", 48, 1'700'000'000);
    ASSERT_TRUE(payload);
    // 115 bytes are fixed: 1 + 2 * 16 + 2 * 32 + 4 + 2 + 4 + 8. The blob and the permission text
    // add 78 and 4.
    ASSERT_EQ(payload->size(), 115u + 78 + 4);
    const auto p = std::span(*payload);
    // Differs from the 0x01 that opens a share payload, so the two kinds already part at the first
    // byte.
    EXPECT_EQ(p[0], 0x02);
    EXPECT_EQ(hex(p.subspan(1, 16)), hex(kSender.bytes));
    EXPECT_EQ(hex(p.subspan(17, 16)), hex(kRecipient.bytes));
    EXPECT_EQ(hex(p.subspan(33, 32)), hex(fp));
    EXPECT_EQ(hex(p.subspan(65, 32)), hex(kAliceXPub));
    EXPECT_EQ(hex(p.subspan(97, 4)), "0000004e");
    EXPECT_EQ(p[101], 0xcd);
    EXPECT_EQ(hex(p.subspan(179, 2)), "0004");
    EXPECT_EQ(std::string(p.begin() + 181, p.begin() + 185), "view");
    // The number 48 takes four bytes here, unlike the 8-byte times.
    EXPECT_EQ(hex(p.subspan(185, 4)), "00000030");
    EXPECT_EQ(hex(p.subspan(189, 8)), "000000006553f100");
}

TEST(SignedPayloads, RefuseLengthsTheirFieldsCannotHold) {
    // The permission length has a two-byte field that ends at 65,535. One more would wrap to 0 and
    // misstate the text, so the builder has to refuse it; the last check below shows that the
    // limit itself still fits.
    const std::string long_permission(65'536, 'v');
    const std::vector<std::uint8_t> sealed(78, 1);
    auto share = canonical_share_payload(kSender, kRecipient, kItem, kAliceXPub, sealed,
                                         long_permission, std::nullopt, 0);
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().kind, CryptoErrorKind::Encryption);
    // The public key merely fills the fingerprint's place, as only the permission length matters
    // here.
    auto invite = canonical_emergency_invite_payload(kSender, kRecipient, kEdPub, kAliceXPub,
                                                     sealed, long_permission, 0, 0);
    ASSERT_FALSE(invite);
    EXPECT_TRUE(canonical_share_payload(kSender, kRecipient, kItem, kAliceXPub, sealed,
                                        std::string(65'535, 'v'), std::nullopt, 0));
}

TEST(SignedPayloads, SignaturesAreDeterministicAndTamperEvident) {
    const auto payload = share_payload(std::nullopt);
    const Signature signature = sign_share(kEdSeed.bytes(), payload);
    // The payload is built a second time on purpose, so this covers the builder as well as the
    // signer.
    EXPECT_EQ(signature, sign_share(kEdSeed.bytes(), share_payload(std::nullopt)));
    EXPECT_TRUE(verify_share(kEdPub, payload, signature));

    // Flips the lowest bit of each byte in turn, so no field, length or leading byte is left out
    // of the signature.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        auto changed = payload;
        changed[i] ^= 0x01;
        ASSERT_FALSE(verify_share(kEdPub, changed, signature)) << "offset " << i;
    }
    auto longer = payload;
    longer.push_back(0);
    EXPECT_FALSE(verify_share(kEdPub, longer, signature));
    // A signature one byte short must give false, just as a wrong one does.
    EXPECT_FALSE(verify_share(kEdPub, payload, std::span(signature).first(63)));
    auto bad_signature = signature;
    bad_signature[10] ^= 0x40;
    EXPECT_FALSE(verify_share(kEdPub, payload, bad_signature));
    // Another key, keys that do not decode to a usable point (a non-canonical
    // encoding, the identity), and a short key.
    EXPECT_FALSE(verify_share(kAliceXPub, payload, signature));
    // Read as little-endian, these bytes are 2^255 - 19, the field prime itself. That is 0 written
    // in a second way, which a strict decoder rejects.
    EXPECT_FALSE(
        verify_share(pk("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                     payload, signature));
    EXPECT_FALSE(
        verify_share(pk("0100000000000000000000000000000000000000000000000000000000000000"),
                     payload, signature));
    // verify_share takes spans, so the key length is checked at run time and 31 bytes must simply
    // give false.
    EXPECT_FALSE(verify_share(std::span(kEdPub).first(31), payload, signature));
}

}  // namespace share_test
}  // namespace
}  // namespace corvane::crypto
