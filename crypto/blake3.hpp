// BLAKE3 in its default hash mode with a 32-byte output, written out portably
// because no packaged library provides it. Used for public-key fingerprints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
    Blake3();
    void update(std::span<const std::uint8_t> input);
    [[nodiscard]] Blake3Digest finalize() const;

private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t chunk_counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::size_t block_len = 0;
        std::size_t blocks_compressed = 0;
    };

    void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

    ChunkState chunk_;
    // One entry per completed subtree; at most 54 for any input below 2^64 bytes.
    std::vector<std::array<std::uint32_t, 8>> cv_stack_;
};

[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> input);

}  // namespace corvane::crypto
