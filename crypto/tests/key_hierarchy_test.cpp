// The key tree: unlock, vault and item keys, account keys and registration.
#include <gtest/gtest.h>

#include "crypto/kdf.hpp"
#include "crypto/kek.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace key_hierarchy_test {

using testing::bytes_of;
using testing::hex;
using testing::RandomSourceOverride;
using testing::small_params;

// The unlock test's wrong password differs from this one only in the case of its first letter, so
// the two strings must stay that close for the test to show that case counts.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kEmail = "alice@example.com";

// Repeats the derivation outside the code under test, so a case can work out the master key a
// bundle or session should have used. Password, Secret Key, e-mail and costs must equal those
// given to that code, or the keys will not agree.
MasterKey master_key_of(std::string_view password, const SecretKey& secret_key,
                        std::string_view email, const KdfParams& params) {
    auto key = derive_master_key_with_params(password, secret_key.bytes(), email, params);
    // An EXPECT, because googletest's fatal assertions return without a value and so compile only
    // in functions returning void. After a failure the caller goes on with a default key and its
    // later checks fail as well.
    EXPECT_TRUE(key);
    return key.value_or(MasterKey{});
}

// Skips the password derivation for tests that start below it in the tree. A failure of the random
// source stays in the result, so callers assert before they dereference.
CryptoResult<MasterKey> random_master_key() { return key_as<MasterKey>(random_key()); }

TEST(Keks, KnownAnswersAndDistinctLabels) {
    // Master key of the small-cost known answer in the derivation tests.
    const auto master = testing::key_of<MasterKey>(
        "3d29a325ce41e3cb9eb3188608243a44dddf8884d1cf12c80e62c7eec88b740d");
    // Both derivations get the same master key, so the two different answers below come from the
    // derivation itself and not from its input. Changing either answer would leave keys already
    // sealed under that KEK impossible to open.
    auto vault_kek = derive_vault_key_wrap_kek(master);
    auto share_kek = derive_share_sk_wrap_kek(master);
    ASSERT_TRUE(vault_kek && share_kek);
    EXPECT_EQ(hex(*vault_kek), "d97c0ce9fb0a77725dc20c9aaa41788e0bf1685aaff6a16ccd11df45b63db213");
    EXPECT_EQ(hex(*share_kek), "2b4d40befbcfa53bfeea43926471a0849dbef50b613dfd1ccc34c5ae3ed0eddb");
}

// Walks down the tree one level at a time: master key, vault key, item key, then item data. Each
// level is sealed, opened again and compared before the next one relies on it.
TEST(VaultAndItemKeys, WrapUnderTheRightParent) {
    auto master = random_master_key();
    auto vault_key = VaultKey::generate();
    auto item_key = ItemKey::generate();
    ASSERT_TRUE(master && vault_key && item_key);

    auto sealed_vault = vault_key->wrap(*master);
    ASSERT_TRUE(sealed_vault);
    auto opened_vault = VaultKey::unwrap_from(*master, *sealed_vault);
    ASSERT_TRUE(opened_vault);
    EXPECT_EQ(*opened_vault, *vault_key);
    // Sealed under the KEK, not the master key itself.
    EXPECT_EQ(open_sealed_key(*master, *sealed_vault).error(), CryptoError::decryption());
    // Deriving the KEK by hand and opening the blob with it pins down which key wrap() used. The
    // refusal above alone would also be seen if the blob were simply broken.
    auto kek = derive_vault_key_wrap_kek(*master);
    ASSERT_TRUE(kek);
    EXPECT_TRUE(open_sealed_key(*kek, *sealed_vault));

    auto sealed_item = item_key->wrap(*vault_key);
    ASSERT_TRUE(sealed_item);
    auto opened_item = ItemKey::unwrap_from(*vault_key, *sealed_item);
    ASSERT_TRUE(opened_item);
    EXPECT_EQ(*opened_item, *item_key);
    // A valid but unrelated vault key. The refusal is thus due to the key and not to its form, and
    // it is reported as a decryption error.
    auto other_vault = VaultKey::generate();
    ASSERT_TRUE(other_vault);
    EXPECT_EQ(ItemKey::unwrap_from(*other_vault, *sealed_item).error(), CryptoError::decryption());

    const auto json = bytes_of(R"({"name":"Bank"})");
    auto sealed_json = item_key->encrypt(json);
    ASSERT_TRUE(sealed_json);
    // Sealed with the original item key and opened with the unwrapped one, so the copy is shown to
    // work as a key besides comparing equal.
    auto opened_json = opened_item->decrypt(*sealed_json);
    ASSERT_TRUE(opened_json);
    EXPECT_TRUE(std::ranges::equal(opened_json->span(), json));
}

// The failing source stays in place until the override leaves scope at the end of the test, so all
// four generators meet it. A default master key is enough for the account keys, since the error
// expected is about randomness.
TEST(KeyGeneration, ReportsAFailingRandomSource) {
    RandomSourceOverride source(testing::failing_source());
    EXPECT_EQ(SymmetricKey::generate().error(), CryptoError::random_generation());
    EXPECT_EQ(VaultKey::generate().error(), CryptoError::random_generation());
    EXPECT_EQ(ItemKey::generate().error(), CryptoError::random_generation());
    EXPECT_EQ(AccountKeys::generate(MasterKey{}).error(), CryptoError::random_generation());
}

// A moved-from key must equal a default-constructed one, so no copy of the key bytes stays behind
// in the old object.
TEST(Key32, MovingWipesTheSource) {
    Key32 a(std::array<std::uint8_t, 32>{1, 2, 3});
    Key32 b(std::move(a));
    EXPECT_EQ(a, Key32{});  // NOLINT(bugprone-use-after-move): the wipe is the point
    // Index 2 was set to 3 above. The 29 bytes left out of the initialiser are zero, so checking
    // one of those would pass even if nothing had been moved.
    EXPECT_EQ(b.bytes()[2], 3);
}

// generate() returns each secret twice, in plain form and sealed. The test opens the sealed forms
// and compares them with the plain ones, because a mismatch would otherwise show up only at a
// later unlock.
TEST(AccountKeys, SealedFormsOpenAndFingerprintMatches) {
    auto master = random_master_key();
    ASSERT_TRUE(master);
    auto keys = AccountKeys::generate(*master);
    ASSERT_TRUE(keys);
    auto vault_key = VaultKey::unwrap_from(*master, keys->enc_vault_key);
    ASSERT_TRUE(vault_key);
    EXPECT_EQ(*vault_key, keys->vault_key);

    // The two private sharing keys are sealed under this KEK, while the vault key above went
    // through the vault KEK. Both KEKs come from the same master key.
    auto share_kek = derive_share_sk_wrap_kek(*master);
    ASSERT_TRUE(share_kek);
    auto ed = open_sealed_key(*share_kek, keys->enc_share_ed25519_sk);
    auto x = open_sealed_key(*share_kek, keys->enc_share_x25519_sk);
    ASSERT_TRUE(ed && x);
    EXPECT_EQ(*ed, keys->share_ed25519_sk);
    EXPECT_EQ(*x, keys->share_x25519_sk);
    // Equal sealed and plain private keys say nothing about the public halves, so the pairs are
    // checked separately.
    EXPECT_TRUE(keypairs_match(keys->share_ed25519_sk.bytes(), keys->share_ed25519_pk,
                               keys->share_x25519_sk.bytes(), keys->share_x25519_pk));
    EXPECT_EQ(keys->share_pubkey_fingerprint,
              pubkey_fingerprint(keys->share_ed25519_pk, keys->share_x25519_pk));
}

// Starts from the password, the e-mail and what the bundle holds, and rebuilds the master key from
// them. That shows the bundle carries everything else needed to get back in.
TEST(Registration, BundleOpensWithTheDerivedMasterKey) {
    auto bundle = register_account(kPassword, kEmail, small_params());
    ASSERT_TRUE(bundle);
    // The costs must come back unchanged: deriving with other costs gives another master key, and
    // none of the sealed keys would open.
    EXPECT_EQ(bundle->kdf_params, small_params());
    const MasterKey master =
        master_key_of(kPassword, bundle->secret_key, kEmail, bundle->kdf_params);
    EXPECT_EQ(bundle->auth_hash, derive_auth_hash(master));
    // Opening is the whole check here, since authenticated decryption succeeds only under the key
    // that did the sealing.
    EXPECT_TRUE(SymmetricKey::decrypt_with(master, bundle->enc_symmetric_key));
    auto vault_key = VaultKey::unwrap_from(master, bundle->account_keys.enc_vault_key);
    ASSERT_TRUE(vault_key);
    EXPECT_EQ(*vault_key, bundle->account_keys.vault_key);

    // A copy is a full, independent bundle.
    const RegistrationBundle copy = *bundle;
    EXPECT_EQ(copy.account_keys.enc_vault_key, bundle->account_keys.enc_vault_key);
    EXPECT_EQ(copy.secret_key, bundle->secret_key);
}

// Password, e-mail and costs are the same in both calls, so each difference below must come from
// the random draws.
TEST(Registration, TwoRegistrationsShareNothing) {
    auto a = register_account(kPassword, kEmail, small_params());
    auto b = register_account(kPassword, kEmail, small_params());
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->secret_key == b->secret_key);
    // Two sealings differ by their nonce anyway, so this says less than the comparisons of plain
    // keys that follow.
    EXPECT_NE(a->enc_symmetric_key, b->enc_symmetric_key);
    EXPECT_FALSE(a->account_keys.vault_key == b->account_keys.vault_key);
    EXPECT_FALSE(a->account_keys.share_ed25519_sk == b->account_keys.share_ed25519_sk);
    EXPECT_FALSE(a->account_keys.share_x25519_sk == b->account_keys.share_x25519_sk);
    // The auth hash is computed from the master key, and the Secret Key goes into that, so it
    // differs although the password is the same.
    EXPECT_FALSE(a->auth_hash == b->auth_hash);
}

TEST(Registration, BadCostsFailBeforeAnyKeyIsGenerated) {
    // Declared before the override, whose lambda holds a reference to it, and therefore destroyed
    // after it.
    std::size_t drawn = 0;
    RandomSourceOverride source(
        [&drawn](std::span<std::uint8_t> out) -> std::expected<void, common::RandomError> {
            drawn += out.size();
            std::fill(out.begin(), out.end(), 0x5c);
            return {};
        });
    KdfParams params = small_params();
    params.memory_kb = 0;
    auto bundle = register_account(kPassword, kEmail, params);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), CryptoError::key_derivation());
    // The Secret Key is an input of the derivation and has to be drawn first. Had the 32-byte
    // symmetric key been drawn before the derivation failed, the count would be at least 48.
    EXPECT_EQ(drawn, 16u);  // the Secret Key only
}

// Unlike the case above, the costs are good, so registration gets past the derivation and fails at
// the next draw.
TEST(Registration, RandomFailureAfterTheSecretKeyIsReported) {
    // Enough for the Secret Key, then the source runs dry at the symmetric key.
    RandomSourceOverride source(testing::scripted_source(std::vector<std::uint8_t>(16, 1)));
    auto bundle = register_account(kPassword, kEmail, small_params());
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), CryptoError::random_generation());
}

TEST(Unlock, OpensWithTheRightInputsOnly) {
    auto secret_key = SecretKey::generate();
    auto expected = SymmetricKey::generate();
    ASSERT_TRUE(secret_key && expected);
    const MasterKey master = master_key_of(kPassword, *secret_key, kEmail, small_params());
    // The symmetric key is sealed by hand under the derived master key, so unlocking is tested
    // without relying on registration.
    auto enc_symmetric_key = expected->encrypt_with(master);
    ASSERT_TRUE(enc_symmetric_key);
    auto session = UnlockedSession::unlock_with_params(kPassword, *secret_key, kEmail,
                                                       *enc_symmetric_key, small_params());
    ASSERT_TRUE(session);
    // The session must hold the very key that was sealed, not merely some key that can open its
    // own blobs.
    EXPECT_EQ(session->symmetric_key(), *expected);
    auto blob = session->encrypt(bytes_of("folder name"));
    ASSERT_TRUE(blob);
    auto opened = session->decrypt(*blob);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->span(), bytes_of("folder name")));

    // Each case below changes one input and keeps the others right, so a refusal has a single
    // cause.
    auto other_secret = SecretKey::generate();
    ASSERT_TRUE(other_secret);
    KdfParams bad = small_params();
    // Zero iterations make the derivation itself fail, hence the different error. The three wrong
    // inputs still derive a well-formed master key, and only the attempt to open the sealed key
    // shows that it is the wrong one.
    bad.iterations = 0;
    const struct {
        const char* name;
        CryptoResult<UnlockedSession> result;
        CryptoError error;
    } cases[] = {
        {"wrong password",
         UnlockedSession::unlock_with_params("Correct horse battery staple", *secret_key, kEmail,
                                             *enc_symmetric_key, small_params()),
         CryptoError::decryption()},
        {"other e-mail",
         UnlockedSession::unlock_with_params(kPassword, *secret_key, "bob@example.com",
                                             *enc_symmetric_key, small_params()),
         CryptoError::decryption()},
        {"other Secret Key",
         UnlockedSession::unlock_with_params(kPassword, *other_secret, kEmail, *enc_symmetric_key,
                                             small_params()),
         CryptoError::decryption()},
        {"bad costs",
         UnlockedSession::unlock_with_params(kPassword, *secret_key, kEmail, *enc_symmetric_key,
                                             bad),
         CryptoError::key_derivation()},
    };
    for (const auto& c : cases) {
        // The result must be known to have failed before its error is read on the next line.
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error(), c.error) << c.name;
    }
}

}  // namespace key_hierarchy_test
}  // namespace
}  // namespace corvane::crypto
