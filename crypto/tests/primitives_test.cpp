// Published vectors for the primitives under the key derivations and fingerprints.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "crypto/argon2id.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace primitives_test {

using testing::bytes_of;
using testing::hex;
using testing::unhex;

// Lengths and digests of the official BLAKE3 test vectors (input byte i is i % 251).
struct Blake3Case {
    // Input size in bytes. The input is rebuilt from it by blake3_input, so the table needs to
    // store only digests.
    std::size_t length;
    // The 32-byte digest as 64 lower-case hex digits, compared as text.
    const char* digest;
};

// The lengths sit around the edges where the algorithm changes course: 63, 64 and 65 around the
// 64-byte block, 1023, 1024 and 1025 around the 1024-byte chunk, then whole chunks and one byte
// more. 31744 is 31 chunks, or 16+8+4+2+1, which leaves five subtrees of different sizes to merge
// at the end.
constexpr Blake3Case kBlake3Cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {127, "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640d"},
    {128, "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45ef"},
    {129, "683aaae9f3c5ba37eaaf072aed0f9e30bac0865137bae68b1fde4ca2aebdcb12"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

// 251 is prime, so the pattern does not line up with blocks or chunks. The second chunk starts
// with 1024 % 251 = 20 and not with 0, so chunks taken in the wrong order change the digest.
std::vector<std::uint8_t> blake3_input(std::size_t length) {
    std::vector<std::uint8_t> input(length);
    for (std::size_t i = 0; i < length; ++i) {
        input[i] = static_cast<std::uint8_t>(i % 251);
    }
    return input;
}

TEST(Blake3, MatchesTheOfficialVectors) {
    for (const auto& c : kBlake3Cases) {
        EXPECT_EQ(hex(blake3(blake3_input(c.length))), c.digest) << "length " << c.length;
    }
}

TEST(Blake3, SplitUpdatesGiveTheSameDigest) {
    // Pieces that straddle block and chunk boundaries exercise the buffering.
    const auto input = blake3_input(5121);
    // 5121 bytes are five chunks and one byte. Pieces of 1024 end exactly on each chunk edge and
    // leave that byte over, while pieces of 1025 cross the edge one byte further each time.
    for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u}) {
        // A fresh hasher for each piece size, since it carries the state of everything fed to it
        // so far.
        Blake3 hasher;
        for (std::size_t pos = 0; pos < input.size(); pos += piece) {
            // The last piece is usually shorter: with pieces of 1000 the sixth starts at 5000 and
            // has 121 bytes. A subspan reaching past the end would be undefined behaviour.
            hasher.update(std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
        }
        EXPECT_EQ(hex(hasher.finalize()),
                  "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff")
            << "piece " << piece;
    }
}

TEST(Hkdf, Rfc5869Vectors) {
    // Test case 1 (salt and info) and test case 3 (neither).
    std::vector<std::uint8_t> okm(42);
    const auto ikm = std::vector<std::uint8_t>(22, 0x0b);
    ASSERT_TRUE(
        hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), okm));
    EXPECT_EQ(
        hex(okm),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // The buffer still holds the first answer, and the call must overwrite all of it. An absent
    // salt counts as 32 zero bytes in the RFC, which HMAC's zero padding makes the same as an
    // empty key.
    ASSERT_TRUE(hkdf_sha256(ikm, {}, {}, okm));
    EXPECT_EQ(
        hex(okm),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Pbkdf2, Rfc7914Vectors) {
    // 64 bytes are two SHA-256 blocks, so the block counter that PBKDF2 appends to the salt
    // matters too.
    std::vector<std::uint8_t> out(64);
    pbkdf2_hmac_sha256(bytes_of("passwd"), bytes_of("salt"), 1, out);
    EXPECT_EQ(hex(out),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // With the single iteration above, the loop that folds in later rounds has nothing to do. This
    // count makes it carry the result.
    pbkdf2_hmac_sha256(bytes_of("Password"), bytes_of("NaCl"), 80000, out);
    EXPECT_EQ(hex(out),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Passwords on both sides of the HMAC block (longer ones are hashed first), outputs of part
// of a block and of several, against OpenSSL's own PBKDF2.
TEST(Pbkdf2, AgreesWithOpenSslAcrossPasswordSaltAndOutputLengths) {
    // 63, 64 and 65 surround the 64-byte HMAC block: up to 64 the password is padded with zeros,
    // and at 65 it is first hashed down to 32 bytes.
    for (const std::size_t password_size : {0U, 1U, 32U, 63U, 64U, 65U, 200U}) {
        for (const std::size_t salt_size : {0U, 16U, 100U}) {
            // 33 needs a second block of which one byte is kept, and 96 is three whole blocks.
            for (const std::size_t out_size : {1U, 31U, 32U, 33U, 96U}) {
                SCOPED_TRACE(::testing::Message()
                             << password_size << "/" << salt_size << "/" << out_size);
                // Password and salt get different patterns, so mixing up the two arguments would
                // show. The cast keeps the low eight bits: password byte 37 is 37 * 7 + 1 = 260,
                // stored as 4.
                std::vector<std::uint8_t> password(password_size);
                std::vector<std::uint8_t> salt(salt_size);
                for (std::size_t i = 0; i < password_size; ++i)
                    password[i] = static_cast<std::uint8_t>(i * 7 + 1);
                for (std::size_t i = 0; i < salt_size; ++i)
                    salt[i] = static_cast<std::uint8_t>(i * 13 + 5);
                // data() of an empty vector may be null, so for a length of 0 OpenSSL gets the
                // address of this byte instead and reads nothing from it.
                const std::uint8_t none = 0;
                std::vector<std::uint8_t> expected(out_size);
                // OpenSSL returns 1 on success. Without the assertion a failed call would leave
                // zeros in expected, and the comparison below would blame the wrong side.
                ASSERT_EQ(
                    PKCS5_PBKDF2_HMAC(
                        reinterpret_cast<const char*>(password.empty() ? &none : password.data()),
                        static_cast<int>(password_size), salt.empty() ? &none : salt.data(),
                        static_cast<int>(salt_size), 3, EVP_sha256(), static_cast<int>(out_size),
                        expected.data()),
                    1);
                std::vector<std::uint8_t> out(out_size);
                // Three rounds, as in the OpenSSL call above: enough to exercise the loop, and
                // cheap across the 105 combinations.
                pbkdf2_hmac_sha256(password, salt, 3, out);
                EXPECT_EQ(hex(out), hex(expected));
            }
        }
    }
}

// The lane count is part of what is computed and changes the tag, while the thread count only
// shares out the work. The RFC's tag must therefore come out for each thread count, 0 included.
TEST(Argon2id, Rfc9106VectorIndependentOfThreadCount) {
    const std::vector<std::uint8_t> password(32, 0x01);
    const std::vector<std::uint8_t> salt(16, 0x02);
    const std::vector<std::uint8_t> secret(8, 0x03);
    const std::vector<std::uint8_t> ad(12, 0x04);
    for (std::uint32_t threads : {0u, 1u, 4u}) {
        std::vector<std::uint8_t> tag(32);
        // 32 KiB is the least memory Argon2 allows for 4 lanes, eight 1 KiB blocks for each lane.
        const Argon2idInput input{.password = password,
                                  .salt = salt,
                                  .secret = secret,
                                  .associated_data = ad,
                                  .memory_kb = 32,
                                  .iterations = 3,
                                  .lanes = 4,
                                  .threads = threads};
        ASSERT_TRUE(argon2id(input, tag));
        EXPECT_EQ(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659")
            << "threads " << threads;
    }
}

TEST(Sha1, FipsVectors) {
    // Even an empty message fills one block, made up of padding alone.
    EXPECT_EQ(hex(sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(sha1(bytes_of("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so the
    // padding runs over into a second block.
    EXPECT_EQ(hex(sha1(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Hmac, OutputSizesFollowTheHash) {
    const auto key = bytes_of("key");
    const auto msg = bytes_of("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(hex(hmac(HashAlgorithm::Sha1, key, msg)), "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
    EXPECT_EQ(hex(hmac(HashAlgorithm::Sha256, key, msg)),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    // For SHA-512 only the length is checked. The two cases above compare all 20 and 32 bytes,
    // which also fixes their sizes.
    EXPECT_EQ(hmac(HashAlgorithm::Sha512, key, msg).size(), 64u);
}

}  // namespace primitives_test
}  // namespace
}  // namespace corvane::crypto
