// A minisign signer of the tests' own, with a key made for each signer: the key text
// the program is given, and signature files for data, as the release tooling makes them.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"

namespace corvane::desktop::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The key ID is the same for each signer unless a test changes it, so two signers differ only in
// their keys: a signature from the wrong one has to be caught by the signature check, not by the
// ID.
struct TestSigner {
    std::array<std::uint8_t, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    TestSigner() {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }

    // The raw key is 2 bytes of algorithm, 8 of ID and 32 of key, 42 in all. It is encoded once
    // for its own line, and the two-line text is then encoded again as a whole.
    std::string public_key_text() const {
        std::vector<std::uint8_t> raw{'E', 'd'};
        raw.insert(raw.end(), key_id.begin(), key_id.end());
        raw.insert(raw.end(), public_key.begin(), public_key.end());
        return common::base64_encode(bytes_of("untrusted comment: minisign public key\n" +
                                              common::base64_encode(raw) + "\n"));
    }

    // The signature file's four lines, for `data` (prehashed unless `legacy`).
    std::vector<std::string> lines(const std::vector<std::uint8_t>& data, bool legacy = false,
                                   std::string comment = "timestamp:1 file:corvane.tar.gz") const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        if (legacy) {
            crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret_key.data());
        } else {
            // The prehashed form signs a 64-byte BLAKE2b digest instead of the data itself.
            std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
            crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(),
                                 secret_key.data());
        }
        // The second letter tells a verifier which form was signed: 'D' for the digest, 'd' for
        // the plain data.
        std::vector<std::uint8_t> raw{'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
        raw.insert(raw.end(), key_id.begin(), key_id.end());
        raw.insert(raw.end(), sig.begin(), sig.end());
        // The second signature covers the first signature's 64 bytes and then the comment without
        // its "trusted comment: " prefix, so a change to either one breaks it.
        std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
        global_input.insert(global_input.end(), comment.begin(), comment.end());
        std::array<std::uint8_t, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(),
                             secret_key.data());
        return {"untrusted comment: signature from minisign secret key", common::base64_encode(raw),
                "trusted comment: " + comment, common::base64_encode(global)};
    }
    // Takes the lines separately, so a test can alter one before they are joined. The last line
    // ends in a newline too.
    static std::string file(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return common::base64_encode(bytes_of(text));
    }
};

}  // namespace corvane::desktop::testing
