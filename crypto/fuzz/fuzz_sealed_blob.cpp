// Sealed-blob parsing: arbitrary bytes must be refused or opened, never crash, and
// whatever is sealed must open to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/sealed_blob.hpp"

namespace {

corvane::crypto::Key32 fuzz_key() {
    corvane::crypto::Key32 key;
    std::fill(key.bytes().begin(), key.bytes().end(), std::uint8_t{0x24});
    return key;
}

const corvane::crypto::Key32 kKey = fuzz_key();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::crypto;
    const std::span<const std::uint8_t> input(data, size);

    auto opened = aead::decrypt(kKey, input);
    if (opened && opened->size() + aead::kHeaderSize + aead::kTagSize > size) {
        std::abort();  // a plaintext longer than the blob could hold
    }
    // The same bytes behind each header, so that the tag check itself is reached.
    for (std::uint8_t algorithm : {aead::kAlgorithmAes256Gcm, aead::kAlgorithmXChaCha20Poly1305}) {
        std::vector<std::uint8_t> blob = {'C', 'R', 'E', '1', aead::kVersion, algorithm};
        blob.insert(blob.end(), input.begin(), input.end());
        (void)aead::decrypt(kKey, blob);
    }

    auto sealed = aead::encrypt(kKey, input);
    if (!sealed || sealed->size() != size + aead::kOverhead) {
        std::abort();
    }
    auto reopened = aead::decrypt(kKey, *sealed);
    if (!reopened ||
        !std::equal(reopened->span().begin(), reopened->span().end(), input.begin(), input.end())) {
        std::abort();
    }
    return 0;
}
