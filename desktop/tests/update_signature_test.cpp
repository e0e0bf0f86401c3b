// The signature check of downloaded updates, against minisign files made here with a key
// of the test's own: a good signature verifies, and every tampering is refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "desktop/services/update_signature.hpp"
#include "desktop/testing/update_signer.hpp"

namespace corvane::desktop {
namespace {
namespace update_signature_test {

using testing::bytes_of;
using testing::TestSigner;

// A fresh signer makes its own key pair, so the expected result depends on no stored file. The
// public key goes through the same text parser that a configured key would.
TEST(UpdateSignature, GoodSignaturesVerify) {
    const TestSigner signer;
    const auto key = parse_update_public_key(signer.public_key_text());
    ASSERT_TRUE(key) << key.error();
    const auto archive = bytes_of("the archive of version 0.2.0");
    // Both signature forms the signer can make have to verify under the one key and give the same
    // trusted comment.
    for (const bool legacy : {false, true}) {
        const auto verified =
            verify_update_signature(*key, TestSigner::file(signer.lines(archive, legacy)), archive);
        ASSERT_TRUE(verified) << verified.error();
        // Success answers the text of the trusted comment, without its "trusted comment: " label.
        EXPECT_EQ(*verified, "timestamp:1 file:corvane.tar.gz");
    }
}

TEST(UpdateSignature, TamperingIsRefused) {
    const TestSigner signer;
    const TestSigner other;
    const auto key = parse_update_public_key(signer.public_key_text()).value();
    const auto archive = bytes_of("the archive of version 0.2.0");
    // The signature's lines, kept apart so that a case can copy them and spoil just one: index 1
    // is the Base64 signature, index 2 the trusted comment.
    const auto good = signer.lines(archive);

    auto swapped_comment = good;
    swapped_comment[2] = "trusted comment: timestamp:1 file:other.tar.gz";
    auto other_key_id = good;
    {
        // The decoded line holds two algorithm bytes, eight bytes of key id and then the
        // signature, so byte 2 is the first of the id.
        auto raw = common::base64_decode(good[1]).value();
        raw[2] ^= 1;
        other_key_id[1] = common::base64_encode(raw);
    }
    auto flipped = good;
    {
        auto raw = common::base64_decode(good[1]).value();
        // Byte 40 lies past the ten header bytes, inside the signature itself.
        raw[40] ^= 1;
        flipped[1] = common::base64_encode(raw);
    }
    auto unknown_algorithm = good;
    {
        auto raw = common::base64_decode(good[1]).value();
        raw[1] = 'X';
        unknown_algorithm[1] = common::base64_encode(raw);
    }
    // Made by another key that claims this key's id.
    TestSigner impostor;
    const auto forged = impostor.lines(archive);

    struct Case {
        std::string name;
        std::string signature;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"a swapped archive", TestSigner::file(good), bytes_of("another archive")},
        {"an archive cut short", TestSigner::file(good), bytes_of("the archive of version")},
        {"a changed trusted comment", TestSigner::file(swapped_comment), archive},
        {"another key's id", TestSigner::file(other_key_id), archive},
        {"a flipped signature bit", TestSigner::file(flipped), archive},
        {"an unknown algorithm", TestSigner::file(unknown_algorithm), archive},
        {"another key with this id", TestSigner::file(forged), archive},
        {"another key entirely", TestSigner::file(other.lines(archive)), archive},
        {"three lines", TestSigner::file({good[0], good[1], good[2]}), archive},
        {"not Base64", "%%%", archive},
        {"empty", "", archive},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which one failed.
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_update_signature(key, c.signature, c.data)) << c.name;
    }
}

TEST(UpdateSignature, MalformedPublicKeysAreRefused) {
    const TestSigner signer;
    const std::string good_line =
        common::base64_decode(signer.public_key_text())
            .transform([](auto bytes) { return std::string(bytes.begin(), bytes.end()); })
            .value();
    // The genuine key line, reused below under a wrong first line so that the heading is the sole
    // fault.
    const auto second_line = good_line.substr(good_line.find('\n') + 1);
    // In turn: a comment with no key line after it, a good key under a bad heading, and a good
    // heading over a key that decodes to too few bytes.
    for (const std::string& file :
         {std::string("untrusted comment: x\n"), "no comment\n" + second_line,
          "untrusted comment: x\n" + common::base64_encode(bytes_of("Ed short")) + "\n"}) {
        EXPECT_FALSE(parse_update_public_key(common::base64_encode(bytes_of(file)))) << file;
    }
    EXPECT_FALSE(parse_update_public_key("not base64!"));
}

TEST(UpdateSignature, TheTestKeyStandsInForTheBuiltInOne) {
    const TestSigner signer;
    set_update_public_key_for_testing(signer.public_key_text());
    const auto key = builtin_update_public_key();
    // The override outlives this test, so it is taken back before the first ASSERT; a failure
    // there would otherwise leave the test key set for later tests.
    set_update_public_key_for_testing(std::nullopt);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key, signer.public_key);
}

}  // namespace update_signature_test
}  // namespace
}  // namespace corvane::desktop
