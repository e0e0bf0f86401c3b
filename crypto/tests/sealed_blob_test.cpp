// The sealed-blob format: layout, both algorithms, and every way a blob is refused.
#include <gtest/gtest.h>

#include "crypto/bound_blob.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::crypto {
namespace {
namespace sealed_blob_test {

using testing::bytes_of;
using testing::filled_key;
using testing::hex;
using testing::key_of;
using testing::RandomSourceOverride;
using testing::seal_aes_gcm;
using testing::unhex;

// Shared by most cases below. Those that need a wrong key fill one with another byte.
const Key32 kKey = filled_key(0x42);

TEST(SealedBlob, LayoutAndRoundTrip) {
    for (std::size_t size : {0u, 1u, 32u, 1000u}) {
        const std::vector<std::uint8_t> plaintext(size, 0x5a);
        auto blob = aead::encrypt(kKey, plaintext);
        ASSERT_TRUE(blob) << size;
        // 46 is the fixed overhead: 4 bytes of magic, 1 of version, 1 of algorithm, a 24-byte
        // nonce and a 16-byte tag. The ciphertext is as long as the plaintext, so 1000 bytes give
        // 1046 and an empty plaintext gives 46.
        ASSERT_EQ(blob->size(), 46 + size);
        // The magic CRE1, version 1 and algorithm 2, which is XChaCha20-Poly1305.
        EXPECT_EQ(hex(std::span(*blob).first(6)), "435245310102");
        auto opened = aead::decrypt(kKey, *blob);
        ASSERT_TRUE(opened) << size;
        EXPECT_TRUE(std::ranges::equal(opened->span(), plaintext));
    }
}

TEST(SealedBlob, EachSealDrawsAFreshNonce) {
    const auto plaintext = bytes_of("same plaintext");
    auto a = aead::encrypt(kKey, plaintext);
    auto b = aead::encrypt(kKey, plaintext);
    ASSERT_TRUE(a && b);
    // Checks the blob part by part. The six header bytes agree, while the nonce at 6 to 29 and
    // everything after it differ, although key and plaintext are the same. Repeating a nonce under
    // one key would reveal how the plaintexts relate.
    EXPECT_TRUE(std::equal(a->begin(), a->begin() + 6, b->begin()));
    EXPECT_FALSE(std::equal(a->begin() + 6, a->begin() + 30, b->begin() + 6));
    EXPECT_FALSE(std::equal(a->begin() + 30, a->end(), b->begin() + 30));
}

TEST(SealedBlob, XChaChaDraftVectorCiphertext) {
    // The IETF XChaCha20-Poly1305 draft's vector: the ciphertext does not depend on
    // the associated data, so with its nonce injected ours must match it byte for
    // byte (the tag differs when no associated data is bound).
    const auto key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // 24 bytes, exactly what one sealing draws. The scripted source hands them out as that draw.
    const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto plaintext = bytes_of(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, "
        "sunscreen would be it.");
    const std::string expected_ct =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
        "da7e39"
        "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565"
        "d3fff9"
        "21f9664c97637da9768812f615c68b13b52e";
    SealedBlob blob;
    {
        // The inner block limits the override to this one call, so the real source is back
        // afterwards. The blob is copied out because the checks need it later.
        RandomSourceOverride source(testing::scripted_source(nonce));
        auto sealed = aead::encrypt(key, plaintext);
        ASSERT_TRUE(sealed);
        blob = *sealed;
    }
    EXPECT_EQ(hex(std::span(blob).subspan(6, 24)), hex(nonce));
    // Stops before the tag, which at this point was computed without the vector's associated data.
    EXPECT_EQ(hex(std::span(blob).subspan(30, plaintext.size())), expected_ct);
    auto opened = aead::decrypt(key, blob);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->span(), plaintext));

    // With the vector's associated data the tag matches too; the blob then opens only
    // with those very bytes.
    const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    {
        RandomSourceOverride source(testing::scripted_source(nonce));
        auto sealed = aead::encrypt_bound(key, plaintext, ad);
        ASSERT_TRUE(sealed);
        blob = *sealed;
    }
    // Runs to the end of the blob this time, so the last 16 bytes compared are the tag.
    EXPECT_EQ(hex(std::span(blob).subspan(30)), expected_ct + "c0875924c1c7987947deafd8780acf49");
    auto bound = aead::decrypt_bound(key, blob, ad);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(std::ranges::equal(bound->span(), plaintext));
    auto other_ad = ad;
    // One changed bit at the same length, so it is the content of the associated data that is
    // refused and not its size.
    other_ad.back() ^= 1;
    for (const auto& wrong : {std::vector<std::uint8_t>{}, other_ad}) {
        auto refused = aead::decrypt_bound(key, blob, wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CryptoError::decryption());
    }

    // Straight into a place of the plaintext's length: the same bytes, and any other
    // data, place or blob refused alike with the place left zeroed.
    std::vector<std::uint8_t> place(plaintext.size(), 0xee);
    ASSERT_TRUE(aead::decrypt_bound_into(key, blob, ad, place));
    EXPECT_TRUE(std::ranges::equal(place, plaintext));
    // Offset 40 is the eleventh ciphertext byte, since the ciphertext starts at 30.
    auto flipped = blob;
    flipped[40] ^= 1;
    // aead::decrypt does open blobs of this algorithm, as a later test shows, but this call must
    // refuse it. Its place has the plaintext's length, so the size is not the cause.
    const std::vector<std::uint8_t> aes =
        seal_aes_gcm(key, unhex("0102030405060708090a0b0c"), plaintext);
    // The place must be exactly as long as the plaintext, so one byte either way is refused. The
    // cut blob has 10 bytes, fewer than the overhead of 46. Subtracting without a check would wrap
    // round to a huge unsigned length.
    const struct {
        const char* what;
        std::vector<std::uint8_t> blob;
        std::vector<std::uint8_t> ad;
        std::size_t place;
    } refusals[] = {
        {"other data", blob, other_ad, plaintext.size()},
        {"no data", blob, {}, plaintext.size()},
        {"a shorter place", blob, ad, plaintext.size() - 1},
        {"a longer place", blob, ad, plaintext.size() + 1},
        {"a flipped byte", flipped, ad, plaintext.size()},
        {"the older cipher", aes, ad, plaintext.size()},
        {"a cut blob", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 10), ad, 0},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // Filled with a non-zero byte, so a place that was merely left untouched fails the check
        // for zeros. The cut blob has an empty place and passes that check trivially, so there
        // only the error counts.
        std::vector<std::uint8_t> out(r.place, 0xee);
        auto refused = aead::decrypt_bound_into(key, r.blob, r.ad, out);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CryptoError::decryption());
        EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(SealedBlob, OpensNistAesGcmVectors) {
    // Test cases 13 to 15 of the published GCM vectors (256-bit keys, no associated data).
    struct Case {
        // Hex text for each part. An empty string stands for a part of no bytes, as in the first
        // vector, which is nothing but a tag.
        const char *key, *iv, *plaintext, *ciphertext, *tag;
    };
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
         "9a6b525"
         "b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105"
         "6828838"
         "c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        // Assembled by hand because aead::encrypt writes algorithm 2. After the header come the
        // 12-byte IV, the ciphertext and the tag, in that order, so the first vector makes a blob
        // of 6 + 12 + 16 = 34 bytes.
        SealedBlob blob = {'C', 'R', 'E', '1', 0x01, 0x01};
        for (const auto* part : {c.iv, c.ciphertext, c.tag}) {
            const auto bytes = unhex(part);
            blob.insert(blob.end(), bytes.begin(), bytes.end());
        }
        auto opened = aead::decrypt(key_of(c.key), blob);
        ASSERT_TRUE(opened) << c.tag;
        EXPECT_EQ(hex(opened->span()), c.plaintext);
    }
    // Test case 16: associated data, which must then be given to open it.
    SealedBlob blob = {'C', 'R', 'E', '1', 0x01, 0x01};
    for (const auto* part : {"cafebabefacedbaddecaf888",
                             "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08"
                             "e48590dbb3da7b08b1056"
                             "828838c5f61e6393ba7a0abcc9f662",
                             "76fc6ece0f4e1768cddf8853bb2d551b"}) {
        const auto bytes = unhex(part);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    const auto key = key_of("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    // The 60-byte plaintext is not a multiple of the 16-byte AES block, so the last block is a
    // partial one of 12 bytes.
    auto opened = aead::decrypt_bound(key, blob, unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(
        hex(opened->span()),
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
        "2449a6b525b16aedf5aa0de657ba637b39");
    // The plain call binds no data, so it must refuse a blob that was sealed with some.
    EXPECT_FALSE(aead::decrypt(key, blob));
}

TEST(SealedBlob, OpensAesGcmBlobsOfOlderWriters) {
    const auto plaintext = bytes_of("written before XChaCha20");
    // New blobs use algorithm 2, but those already stored under algorithm 1 must stay readable, so
    // the AES-GCM branch of the reader cannot be dropped.
    const auto blob = seal_aes_gcm(kKey, unhex("0102030405060708090a0b0c"), plaintext);
    auto opened = aead::decrypt(kKey, blob);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->span(), plaintext));
    EXPECT_FALSE(aead::decrypt(filled_key(0x43), blob));
}

// The version byte is neither compared nor covered by the tag, for either algorithm: if it were,
// changing it would make decryption fail. A reader that began to check it would refuse blobs
// accepted here.
TEST(SealedBlob, VersionByteIsNotExamined) {
    auto blob = aead::encrypt(kKey, bytes_of("x"));
    ASSERT_TRUE(blob);
    for (std::uint8_t version : {std::uint8_t{0x00}, std::uint8_t{0x02}, std::uint8_t{0xff}}) {
        (*blob)[4] = version;
        EXPECT_TRUE(aead::decrypt(kKey, *blob)) << int(version);
    }
    auto aes = seal_aes_gcm(kKey, std::vector<std::uint8_t>(12, 7), bytes_of("y"));
    aes[4] = 0x09;
    EXPECT_TRUE(aead::decrypt(kKey, aes));
}

TEST(SealedBlob, RefusesMalformedBlobsAsDecryption) {
    // Sealing nothing gives the shortest valid blob of each algorithm, 46 bytes here and 34 for
    // AES-GCM. Cutting one byte off then lands just below the minimum.
    auto good = aead::encrypt(kKey, {});
    ASSERT_TRUE(good);
    const auto aes = seal_aes_gcm(kKey, std::vector<std::uint8_t>(12, 1), {});
    ASSERT_EQ(aes.size(), 34u);
    // Takes the blob by value and changes that copy, so one good blob can serve several cases.
    auto with = [](SealedBlob blob, std::size_t at, std::uint8_t value) {
        blob[at] = value;
        return blob;
    };
    // In the last two cases only the algorithm byte is changed. Read as AES-GCM, the 46-byte blob
    // is long enough and leaves 46 - 34 = 12 bytes of supposed ciphertext. Read as XChaCha20, the
    // 34-byte blob falls short of the 46 that are needed.
    const struct {
        const char* name;
        SealedBlob blob;
    } cases[] = {
        {"empty", {}},
        {"five bytes", {'C', 'R', 'E', '1', 0x01}},
        {"header only", {'C', 'R', 'E', '1', 0x01, 0x02}},
        {"wrong magic", with(*good, 0, 'X')},
        {"lower-case magic", with(*good, 2, 'e')},
        {"algorithm 0", with(*good, 5, 0x00)},
        {"algorithm 3", with(*good, 5, 0x03)},
        {"xchacha 45 bytes", SealedBlob(good->begin(), good->end() - 1)},
        {"aes 33 bytes", SealedBlob(aes.begin(), aes.end() - 1)},
        // A 46-byte AES blob read as XChaCha, or the reverse, fails the tag.
        {"xchacha read as aes", with(*good, 5, 0x01)},
        {"aes read as xchacha", with(aes, 5, 0x02)},
    };
    for (const auto& c : cases) {
        auto opened = aead::decrypt(kKey, c.blob);
        ASSERT_FALSE(opened) << c.name;
        // One error for each kind of malformed blob, the same as for a wrong key, so a caller
        // cannot tell them apart.
        EXPECT_EQ(opened.error(), CryptoError::decryption()) << c.name;
    }
}

TEST(SealedBlob, AnyChangedByteFromTheNonceOnIsRefused) {
    for (const SealedBlob& original :
         {*aead::encrypt(kKey, bytes_of("tamper me")),
          seal_aes_gcm(kKey, std::vector<std::uint8_t>(12, 3), bytes_of("tamper me"))}) {
        // Starts at 6 to skip the header, which the tests above cover. For the nine-byte plaintext
        // this changes 49 bytes of the XChaCha20 blob and 37 of the AES-GCM one, across nonce,
        // ciphertext and tag.
        for (std::size_t i = 6; i < original.size(); ++i) {
            SealedBlob blob = original;
            // Flipping a bit always changes the byte, whereas writing a fixed value might match
            // what is already there.
            blob[i] ^= 0x01;
            auto opened = aead::decrypt(kKey, blob);
            ASSERT_FALSE(opened) << "offset " << i;
            EXPECT_EQ(opened.error(), CryptoError::decryption());
        }
    }
}

TEST(SealedBlob, WrongKeyIsDecryption) {
    auto blob = aead::encrypt(kKey, bytes_of("secret"));
    ASSERT_TRUE(blob);
    auto other = aead::decrypt(filled_key(0x41), *blob);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), CryptoError::decryption());
}

TEST(SealedBlob, KeysOfAnotherLengthAreRefusedBeforeUse) {
    // Bytes become a key only through Key32::from_bytes, which refuses them.
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        const auto made = Key32::from_bytes(std::vector<std::uint8_t>(size, 0x42));
        ASSERT_FALSE(made) << size;
        EXPECT_EQ(made.error(), CryptoError::invalid_key_length(32, size));
    }
}

TEST(SealedBlob, SealingReportsFailingRandomness) {
    RandomSourceOverride source(testing::failing_source());
    // Sealing needs a nonce from the source. When it gets none it must report the failure and not
    // go on with a predictable one.
    EXPECT_EQ(aead::encrypt(kKey, bytes_of("x")).error(), CryptoError::random_generation());
}

TEST(SealedKey, RoundTripAndLengthCheck) {
    auto key = SymmetricKey::generate();
    ASSERT_TRUE(key);
    auto sealed = key->encrypt_with(kKey);
    ASSERT_TRUE(sealed);
    // The 46 bytes of overhead plus the 32-byte key.
    EXPECT_EQ(sealed->size(), 78u);
    auto opened = SymmetricKey::decrypt_with(kKey, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *key);

    // A blob that opens, but not to 32 bytes.
    for (std::size_t size : {0u, 31u, 33u}) {
        auto blob = aead::encrypt(kKey, std::vector<std::uint8_t>(size, 9));
        ASSERT_TRUE(blob);
        // The blob is genuine and the key is right, so opening succeeds and the length check comes
        // after it. The size in the error is that of the opened plaintext.
        EXPECT_EQ(SymmetricKey::decrypt_with(kKey, *blob).error(),
                  CryptoError::invalid_key_length(32, size));
        // The blob was sealed directly under the bytes of kKey, and a vault key made of those
        // bytes gets as far as the length check. Item keys are thus sealed under the vault key
        // itself, with no KEK in between as there is for vault keys.
        EXPECT_EQ(ItemKey::unwrap_from(VaultKey(kKey), *blob).error(),
                  CryptoError::invalid_key_length(32, size));
    }
    // With another key the blob does not open at all, so the error is decryption and not length.
    EXPECT_EQ(SymmetricKey::decrypt_with(Key32{}, *sealed).error(), CryptoError::decryption());
}

TEST(CryptoError, DisplayTexts) {
    // The exact wording is fixed here. The escaped bytes are the UTF-8 form of a dash, so the
    // expected text does not depend on the encoding of the source file. invalid_key_length takes
    // the expected length first and the actual one second.
    const struct {
        CryptoError error;
        const char* text;
    } cases[] = {
        {CryptoError::key_derivation(), "Key derivation failed"},
        {CryptoError::encryption("too long"), "Encryption failed: too long"},
        {CryptoError::decryption(),
         "Decryption failed \xE2\x80\x94 wrong password or corrupted data"},
        {CryptoError::invalid_master_password(), "Invalid master password"},
        {CryptoError::invalid_secret_key(), "Invalid secret key format"},
        {CryptoError::invalid_key_length(32, 7), "Invalid key length: expected 32, got 7"},
        {CryptoError::random_generation(), "Random number generation failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
    }
}

}  // namespace sealed_blob_test
}  // namespace
}  // namespace corvane::crypto
