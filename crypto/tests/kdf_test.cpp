// Master key, auth hash and database keys: known answers, cost checks and the
// properties callers rely on.
#include <gtest/gtest.h>

#include "crypto/argon2id.hpp"
#include "crypto/db_key.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace kdf_test {

using testing::hex;
using testing::small_params;

// Every known answer below depends on these inputs; changing one means computing the expected
// values again.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kEmail = "alice@example.com";

// Known answers were computed with an independent implementation.
constexpr std::array<std::uint8_t, 16> kSecretKey = {0, 1, 2,  3,  4,  5,  6,  7,
                                                     8, 9, 10, 11, 12, 13, 14, 15};

TEST(MasterKey, KnownAnswerWithSmallCosts) {
    auto key = derive_master_key_with_params(kPassword, kSecretKey, kEmail, small_params());
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), "3d29a325ce41e3cb9eb3188608243a44dddf8884d1cf12c80e62c7eec88b740d");
}

// Passes no costs, so this answer also pins the defaults: changing them would lock existing users
// into a different key.
TEST(MasterKey, KnownAnswerWithDefaultCosts) {
    auto key = derive_master_key(kPassword, kSecretKey, kEmail);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), "3b5461989b9e9753b02d85248d764b91aaa2f3d36666e0f68ba2cdc1b9da6478");
}

// Argon2 needs at least 8 KB of memory for each lane, so four lanes fail with 31 and pass with 32,
// and one lane fails with 7 and passes with 8. Zero lanes and zero iterations are refused too.
// 16,777,216 lanes is 2^24, one more than Argon2 allows; its 2^30 KB would be enough at 8 KB per
// lane, so that rule is not what refuses it.
TEST(MasterKey, CostBounds) {
    const struct {
        std::uint32_t memory_kb, iterations, parallelism;
        bool ok;
    } cases[] = {
        {64, 1, 0, false},
        {1u << 30, 1, 16'777'216, false},
        {64, 0, 1, false},
        {7, 1, 1, false},
        {31, 1, 4, false},
        {32, 1, 4, true},
        {8, 1, 1, true},
        // Bounds against costs from a file or the cloud that would exhaust memory
        // or hang; refused before anything is allocated.
        {kMaxMemoryKb + 1, 1, 1, false},
        {0xffffffff, 1, 1, false},
        {8, kMaxIterations + 1, 1, false},
        {8, kMaxIterations, 1, true},
    };
    for (const auto& c : cases) {
        const KdfParams params{
            .memory_kb = c.memory_kb, .iterations = c.iterations, .parallelism = c.parallelism};
        auto key = derive_master_key_with_params(kPassword, kSecretKey, kEmail, params);
        EXPECT_EQ(key.has_value(), c.ok)
            << c.memory_kb << "/" << c.iterations << "/" << c.parallelism;
        // Every refused cost gives the same error, whichever bound it broke.
        if (!key) {
            EXPECT_EQ(key.error(), CryptoError::key_derivation());
        }
    }
}

// The algorithm field is carried along but selects nothing: with "scrypt" in it the same key comes
// out.
TEST(MasterKey, AlgorithmTextPlaysNoPart) {
    KdfParams other = small_params();
    other.algorithm = "scrypt";
    auto a = derive_master_key_with_params(kPassword, kSecretKey, kEmail, small_params());
    auto b = derive_master_key_with_params(kPassword, kSecretKey, kEmail, other);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// Nothing is trimmed or case-folded: one capital letter in the email or one leading space in the
// password gives another key. A caller that wants spellings treated alike must settle on one
// before deriving.
TEST(MasterKey, InputsAreUsedByteForByte) {
    auto base = derive_master_key_with_params(kPassword, kSecretKey, kEmail, small_params());
    auto upper =
        derive_master_key_with_params(kPassword, kSecretKey, "Alice@example.com", small_params());
    auto spaced = derive_master_key_with_params(" correct horse battery staple", kSecretKey, kEmail,
                                                small_params());
    ASSERT_TRUE(base && upper && spaced);
    EXPECT_FALSE(*base == *upper);
    EXPECT_FALSE(*base == *spaced);
}

TEST(MasterKey, EmptyEmailSaltsWithTheSecretKeyAlone) {
    auto key = derive_master_key_with_params(kPassword, kSecretKey, "", small_params());
    ASSERT_TRUE(key);
    // Rebuilds the expected key step by step: the salt is SHA-256 over the 16 Secret Key bytes
    // alone, then Argon2id runs directly with the same costs. Lanes change the output and must
    // match; threads only spread the work, so one is enough.
    const Key32 salt = sha256({kSecretKey});
    Key32 expected;
    const auto p = small_params();
    ASSERT_TRUE(argon2id({.password = as_bytes(kPassword),
                          .salt = salt.bytes(),
                          .secret = {},
                          .associated_data = {},
                          .memory_kb = p.memory_kb,
                          .iterations = p.iterations,
                          .lanes = p.parallelism,
                          .threads = 1},
                         expected.bytes()));
    EXPECT_EQ(*key, expected);
}

// The auth hash takes the master key as its only input, so a change in master key derivation shows
// up here as well.
TEST(AuthHash, KnownAnswer) {
    auto master = derive_master_key_with_params(kPassword, kSecretKey, kEmail, small_params());
    ASSERT_TRUE(master);
    EXPECT_EQ(hex(derive_auth_hash(*master)),
              "1b898abac7320a6fa2e20c7a2d631558847d11cee3ede92c96a4ae77161a323e");
}

// The current and the legacy derivation are pinned separately, and the same inputs must give
// different keys, so a database keyed with one does not open with the other.
TEST(DbKey, KnownAnswersAndProperties) {
    const DatabaseKey key = derive_db_key(kPassword, kSecretKey, kEmail);
    EXPECT_EQ(hex(key), "abf449e7b9b97d27378e7c9bf7be02c1883a3a8eaa5c7fbed49ccee5f4bfc461");
    const DatabaseKey legacy = derive_db_key_legacy(kPassword, kSecretKey, kEmail);
    EXPECT_EQ(hex(legacy), "e11d46ea4e95e9b459b892a6976596af6d7c7bf579df01e7290bf81091f28d69");
    EXPECT_FALSE(key == legacy);

    // Only the concatenation of password and Secret Key counts.
    std::vector<std::uint8_t> moved = {'e'};
    // Moves the password's last letter to the front of the key bytes: "...stapl" followed by 'e',
    // 0, 1 ... 15 is the same byte sequence as "...staple" followed by 0, 1 ... 15.
    moved.insert(moved.end(), kSecretKey.begin(), kSecretKey.end());
    EXPECT_EQ(derive_db_key(kPassword.substr(0, kPassword.size() - 1), moved, kEmail), key);

    // The email's case counts here too, as it does for the master key.
    EXPECT_FALSE(derive_db_key(kPassword, kSecretKey, "ALICE@example.com") == key);
}

}  // namespace kdf_test
}  // namespace
}  // namespace corvane::crypto
