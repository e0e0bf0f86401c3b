/*
 * Computes an unkeyed BLAKE3 hash of input that may arrive in pieces of any size. Input fills
 * 64-byte blocks, blocks fill 1024-byte chunks, and the chaining value of each finished chunk is
 * merged into a stack of complete subtrees. The newest block and chunk stay open until more input
 * arrives, because the final ones need different flags. Finalizing folds the open chunk into the
 * stack from right to left and marks the last node as the root, without changing the hasher.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::crypto {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Flags are combined with OR and keep the different kinds of node apart. A message that fits in
// one block is start, end and root at once: 1 + 2 + 8 = 11.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Entry i names the old position of the word that moves to position i, so new word 0 is old word
// 2.
constexpr std::array<std::size_t, 16> kMsgPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// n must lie between 1 and 31, since a shift by 32 is undefined. The callers use 16, 12, 8 and 7.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The additions rely on unsigned wrap-around modulo 2^32.
void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
       std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Mixes the four columns of the 4 by 4 state, then the four diagonals. The diagonals read what the
// columns wrote, so the two groups must not be swapped.
void round_fn(Words16& s, const Words16& m) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The state starts as the chaining value, half of the IV, the 64-bit counter split low word first,
// the block length and the flags. Equal blocks at different places in the tree therefore give
// different results.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
    Words16 s = {cv[0],
                 cv[1],
                 cv[2],
                 cv[3],
                 cv[4],
                 cv[5],
                 cv[6],
                 cv[7],
                 kIv[0],
                 kIv[1],
                 kIv[2],
                 kIv[3],
                 static_cast<std::uint32_t>(counter),
                 static_cast<std::uint32_t>(counter >> 32),
                 block_len,
                 flags};
    Words16 m = block;
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        // The message is reordered between rounds, six times for seven rounds; after the last
        // round nothing would read it.
        if (r != 6) {
            Words16 permuted;
            for (std::size_t i = 0; i < 16; ++i) {
                permuted[i] = m[kMsgPermutation[i]];
            }
            m = permuted;
        }
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // The lower half must be folded first, while s[i + 8] still holds its value from the
        // rounds. The callers here use only these first eight words.
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

// Assembles little-endian words byte by byte, so the result does not depend on the byte order of
// the machine.
Words16 words_of(const std::array<std::uint8_t, 64>& bytes) {
    Words16 w;
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
               (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    }
    return w;
}

Words8 first8(const Words16& s) {
    Words8 out;
    std::copy_n(s.begin(), 8, out.begin());
    return out;
}

// The last compression of a node, kept open until it is known whether the node is
// the root (which gets the ROOT flag) or an inner node.
struct Output {
    Words8 input_cv;
    Words16 block;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    Words8 chaining_value() const {
        return first8(compress(input_cv, block, counter, block_len, flags));
    }

    Blake3Digest root_hash() const {
        // The root is compressed with counter 0, which numbers the first 64 bytes of output; the
        // digest is the first 32 of them.
        const Words16 s = compress(input_cv, block, 0, block_len, flags | kRoot);
        Blake3Digest out;
        for (std::size_t i = 0; i < 8; ++i) {
            out[4 * i] = static_cast<std::uint8_t>(s[i]);
            out[4 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
            out[4 * i + 2] = static_cast<std::uint8_t>(s[i] >> 16);
            out[4 * i + 3] = static_cast<std::uint8_t>(s[i] >> 24);
        }
        return out;
    }
};

// Left must come first, as swapping the children changes the hash. A parent block is always full:
// two chaining values of 32 bytes make 64.
Output parent_output(const Words8& left, const Words8& right) {
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{kIv, block, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

// ChunkState is private to Blake3, so these helpers take it as a template parameter.
template <class State>
std::size_t chunk_len(const State& c) {
    // A full chunk reads as 15 compressed blocks plus 64 buffered bytes: 64 * 15 + 64 = 1024.
    return kBlockLen * c.blocks_compressed + c.block_len;
}

template <class State>
std::uint32_t start_flag(const State& c) {
    return c.blocks_compressed == 0 ? kChunkStart : 0;
}

template <class State>
void chunk_update(State& c, std::span<const std::uint8_t> input) {
    while (!input.empty()) {
        // A full block is compressed only once more input arrives, because the
        // last block of a chunk needs the CHUNK_END flag.
        if (c.block_len == kBlockLen) {
            c.cv = first8(compress(c.cv, words_of(c.block), c.chunk_counter,
                                   static_cast<std::uint32_t>(kBlockLen), start_flag(c)));
            ++c.blocks_compressed;
            // Zeroing matters for a short last block, which is compressed at full width with its
            // unused bytes as zeros; block_len records how many are real.
            c.block.fill(0);
            c.block_len = 0;
        }
        const std::size_t take = std::min(kBlockLen - c.block_len, input.size());
        std::memcpy(c.block.data() + c.block_len, input.data(), take);
        c.block_len += take;
        input = input.subspan(take);
    }
}

template <class State>
Output chunk_output(const State& c) {
    // A chunk of at most 64 bytes has compressed nothing yet, so its only block carries both the
    // start and the end flag.
    return Output{c.cv, words_of(c.block), c.chunk_counter, static_cast<std::uint32_t>(c.block_len),
                  start_flag(c) | kChunkEnd};
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

// total_chunks includes the chunk being pushed and must not be 0, or the loop would not end. After
// three chunks the stack holds the pair 1-2 and chunk 3. The fourth (binary 100) merges twice,
// first with 3 and then with 1-2, leaving one entry.
void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(cv_stack_.back(), cv).chaining_value();
        cv_stack_.pop_back();
        total_chunks >>= 1;
    }
    cv_stack_.push_back(cv);
}

void Blake3::update(std::span<const std::uint8_t> input) {
    while (!input.empty()) {
        // As with blocks, a full chunk is closed only when more input follows, since
        // the last chunk may turn out to be the root.
        if (chunk_len(chunk_) == kChunkLen) {
            const Words8 cv = chunk_output(chunk_).chaining_value();
            // Chunks are numbered from 0, so this is both the count of finished chunks and the
            // number of the next one. It is taken before the reset below wipes the counter.
            const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
            push_chunk_cv(cv, total_chunks);
            chunk_ = ChunkState{};
            chunk_.cv = kIv;
            chunk_.chunk_counter = total_chunks;
        }
        // Never passes more than the chunk has room for, because chunk_update does not check the
        // chunk limit itself.
        const std::size_t take = std::min(kChunkLen - chunk_len(chunk_), input.size());
        chunk_update(chunk_, input.first(take));
        input = input.subspan(take);
    }
}

Blake3Digest Blake3::finalize() const {
    // With an empty stack the open chunk is itself the root. For 4096 bytes the fourth chunk is
    // still open: it joins chunk 3, and that parent then joins the pair 1-2. Only the last node
    // gets the root flag.
    Output output = chunk_output(chunk_);
    for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) {
        output = parent_output(*it, output.chaining_value());
    }
    return output.root_hash();
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
    Blake3 hasher;
    hasher.update(input);
    return hasher.finalize();
}

}  // namespace corvane::crypto
