// Recovery codes: the text form, the derived values and the sealed blobs.
#include <gtest/gtest.h>

#include "crypto/recovery.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace recovery_test {

using testing::hex;
using testing::RandomSourceOverride;

// A fixed code in the same form as generated ones, so that known answers can be compared. It is
// the alphabet's 26 letters with six dashes, 32 characters in all.
constexpr std::string_view kCode = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ";

// Most cases do not depend on the real costs, which cost 64 MiB per call.
class RecoveryCodeTest : public ::testing::Test {
protected:
    // The lowered costs are set for the whole process and not for one object, so they reach each
    // derivation a test makes without being passed in.
    void SetUp() override { set_recovery_costs_for_testing(testing::small_params()); }
    // Must put the real costs back, otherwise the known answer at production costs at the end
    // would be computed with the small ones. googletest runs this even when the test body has
    // failed.
    void TearDown() override { set_recovery_costs_for_testing(std::nullopt); }
};

// Six groups of four base32 characters and a last group of two, joined by dashes.
bool has_text_form(std::string_view text) {
    if (text.size() != 32) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // True at 4, 9, 14, 19, 24 and 29, which leaves positions 30 and 31 for the short last
        // group.
        const bool dash_here = i % 5 == 4;
        const bool base32 = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
        // Each position has exactly one rule, so a dash in the wrong place is refused just like a
        // letter where a dash belongs.
        if (dash_here ? c != '-' : !base32) {
            return false;
        }
    }
    return true;
}

TEST_F(RecoveryCodeTest, GeneratedTextForm) {
    for (int i = 0; i < 10; ++i) {
        auto code = RecoveryCode::generate();
        ASSERT_TRUE(code);
        const std::string text(code->text().view());
        EXPECT_TRUE(has_text_form(text)) << text;
    }
    // Installed only after the loop, which needs working randomness.
    RandomSourceOverride source(testing::failing_source());
    EXPECT_EQ(RecoveryCode::generate().error(), CryptoError::random_generation());
}

TEST_F(RecoveryCodeTest, AuthKnownAnswerAndConsistency) {
    const RecoveryCode code{common::SecretString(kCode)};
    auto auth = code.auth();
    ASSERT_TRUE(auth);
    // Computed with an independent implementation at the lowered test costs.
    EXPECT_EQ(hex(*auth), "88c4e0d4ccb0c21444af0421645f74f3e5bdddcebd65d4f87df2f0f1e7b370ec");
    // The free function starts from bare text and must agree with the method, so either one can be
    // used to check the other's value.
    auto again = derive_recovery_auth(kCode);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *auth);
}

TEST_F(RecoveryCodeTest, AuthValueCannotOpenTheBlobs) {
    auto code = RecoveryCode::generate();
    ASSERT_TRUE(code);
    auto blob = code->encrypt_blob(testing::bytes_of("keys"));
    auto auth = code->auth();
    ASSERT_TRUE(blob && auth);
    // Uses the auth value directly as a key. Its refusal shows that holding this value is not
    // enough to read what the code sealed.
    EXPECT_EQ(aead::decrypt(*auth, *blob).error(), CryptoError::decryption());
}

TEST_F(RecoveryCodeTest, SymmetricKeyRoundTripNeedsTheExactText) {
    auto code = RecoveryCode::generate();
    auto key = SymmetricKey::generate();
    ASSERT_TRUE(code && key);
    auto sealed = code->encrypt_symmetric_key(*key);
    ASSERT_TRUE(sealed);
    auto opened = RecoveryCode::decrypt_symmetric_key(code->text(), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *key);

    // The text is not normalised before the derivation. Lower case, missing dashes or a leading
    // space each derive a different key, so any tidying of typed input has to happen before this
    // call.
    std::string lower(code->text().view());
    std::string no_dashes;
    for (char& c : lower) {
        // tolower is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char c : code->text().view()) {
        if (c != '-') no_dashes.push_back(c);
    }
    for (const auto& variant : {lower, no_dashes, " " + std::string(code->text().view())}) {
        EXPECT_EQ(RecoveryCode::decrypt_symmetric_key(variant, *sealed).error(),
                  CryptoError::decryption())
            << variant;
    }
}

TEST_F(RecoveryCodeTest, BlobsOfOtherLengths) {
    const RecoveryCode code{common::SecretString(kCode)};
    const std::vector<std::uint8_t> payload(31, 0x31);
    auto sealed = code.encrypt_blob(payload);
    ASSERT_TRUE(sealed);
    auto opened = RecoveryCode::decrypt_blob(kCode, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->span(), payload));
    // The blob opens and only then turns out to be one byte short of a key. That is why the error
    // gives the length 31 and is not a decryption error.
    EXPECT_EQ(RecoveryCode::decrypt_symmetric_key(kCode, *sealed).error(),
              CryptoError::invalid_key_length(32, 31));
}

// A plain TEST outside the fixture, so nothing lowers the costs. The answer differs from the
// fixture's for the same code because the costs enter the derivation.
TEST(RecoveryCodeRealCosts, AuthKnownAnswer) {
    // The fixed production costs (64 MiB, 3 passes, 4 lanes), once.
    auto auth = derive_recovery_auth(kCode);
    ASSERT_TRUE(auth);
    EXPECT_EQ(hex(*auth), "aead9b7335cf89e08db4b65814a797eb5ad479188ce96ba72ee6aab13bff4ce7");
}

}  // namespace recovery_test
}  // namespace
}  // namespace corvane::crypto
