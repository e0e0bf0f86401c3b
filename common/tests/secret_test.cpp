/*
 * Checks that the secret types leave no piece of their content in memory they give up, and that
 * they still behave as ordinary strings and buffers. Replaced global new and delete pass each
 * block to inspect_block before it is freed, which searches it while a WatchScope is active and
 * counts the hits in the shared watch. Secrets short enough to sit inside the object never reach
 * the heap, so those tests search the object's own bytes instead. The remaining tests cover
 * clearing, large buffers, copying, comparing and secure_wipe.
 */
#include "common/secret.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

// The test program replaces the global allocation functions so that it can look at
// every block just before it is freed. Only while a watch is active does it scan.
namespace {

// State shared by the delete operators and the tests. The marker is borrowed, not copied, so its
// text must outlive the watch.
struct FreeWatch {
    std::atomic<bool> active{false};
    const char* marker = nullptr;
    std::size_t marker_size = 0;
    std::size_t blocks_freed = 0;
    std::size_t blocks_with_marker = 0;
};
FreeWatch watch;

void inspect_block(void* p, std::size_t size) {
    // Blocks are freed before, between and after the tests too; those must neither be counted nor
    // searched.
    if (p == nullptr || !watch.active.load(std::memory_order_relaxed)) return;
    ++watch.blocks_freed;
    // Any eight consecutive bytes of the marker count: clearing a string already
    // overwrites its first character with the terminator.
    const std::string_view block(static_cast<const char*>(p), size);
    // Writing i + 8 on the left avoids an unsigned wrap for markers shorter than 8, which are
    // simply not searched. The 39-character secret gives 32 windows, at offsets 0 to 31.
    for (std::size_t i = 0; i + 8 <= watch.marker_size; ++i) {
        if (block.find(std::string_view(watch.marker + i, 8)) != std::string_view::npos) {
            ++watch.blocks_with_marker;
            // Stops at the first hit, so a block counts once however many windows match.
            return;
        }
    }
}

}  // namespace

void* operator new(std::size_t size) {
    // malloc(0) may return null, which would look like a failure here, so a request for nothing
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    // This form is not told the size, so it asks the allocator, whose answer may exceed what was
    // requested. The search must come before free, after which the block may not be read.
    if (p != nullptr) inspect_block(p, malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
    inspect_block(p, size);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace corvane::common {
namespace {

// Long enough to live on the heap, and no piece of it repeats.
constexpr char kLongSecret[] = "correct-horse-battery-staple-0123456789";
// Fits the small-string buffer inside the object.
constexpr char kShortSecret[] = "hunter2:PWxyz";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs one watch. The marker and counters are set before active, so a block freed in between is
// not judged by the previous marker.
struct WatchScope {
    explicit WatchScope(std::string_view marker) {
        watch.marker = marker.data();
        watch.marker_size = marker.size();
        watch.blocks_freed = 0;
        watch.blocks_with_marker = 0;
        watch.active = true;
    }
    ~WatchScope() { watch.active = false; }
};

struct HeapCase {
    const char* name;
    std::function<void()> run;  // frees at least one block that held the secret
};

TEST(SecretHeapTest, FreedBlocksHoldNoSecret) {
    const std::string_view secret = kLongSecret;
    // Each growing or copying case exceeds the secret's own 39 bytes by far, so the buffer that
    // held it has to be replaced and freed rather than reused.
    const HeapCase cases[] = {
        {"string destroyed", [&] { SecretString s(secret); }},
        {"string grown",
         [&] {
             SecretString s(secret);
             s.append(std::string(200, 'x'));
         }},
        {"string reserved",
         [&] {
             SecretString s(secret);
             s.reserve(1000);
         }},
        {"string copied over",
         [&] {
             SecretString s(secret);
             SecretString other(std::string(200, 'y'));
             s = other;
         }},
        {"string moved over",
         [&] {
             SecretString s(secret);
             SecretString other(std::string(200, 'y'));
             s = std::move(other);
         }},
        {"string cleared",
         [&] {
             SecretString s(secret);
             s.clear();
         }},
        {"bytes destroyed", [&] { SecretBytes b(as_bytes(secret)); }},
        {"bytes grown",
         [&] {
             SecretBytes b(as_bytes(secret));
             b.resize(1000);
         }},
        {"bytes appended",
         [&] {
             SecretBytes b(as_bytes(secret));
             b.append(as_bytes(std::string(200, 'z')));
         }},
        {"secret vector grown",
         [&] {
             SecretVector<char> v(secret.begin(), secret.end());
             // One more than the capacity forces a new block whatever the growth policy is.
             v.resize(v.capacity() + 1);
         }},
    };
    for (const auto& c : cases) {
        WatchScope scope(secret);
        c.run();
        // Without a freed block, the zero expected below would hold even if nothing had been
        // searched.
        EXPECT_GT(watch.blocks_freed, 0u) << c.name;
        EXPECT_EQ(watch.blocks_with_marker, 0u) << c.name;
    }
}

// Shows that the hook sees what a plain string leaves behind.
TEST(SecretHeapTest, PlainStringLeavesSecretInFreedBlock) {
    const std::string_view secret = kLongSecret;
    WatchScope scope(secret);
    { std::string plain(secret); }
    // Exactly one block: the heap buffer of the plain string, freed with the text still in it.
    EXPECT_EQ(watch.blocks_with_marker, 1u);
}

// Whether any four consecutive bytes of `secret` appear in the object's own bytes.
bool object_holds_piece(const void* object, std::size_t size, std::string_view secret) {
    const std::string_view bytes(static_cast<const char*>(object), size);
    // Windows of 4 bytes instead of 8, since the inline secret has just 13 characters; that makes
    // 10 windows.
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
        if (bytes.find(secret.substr(i, 4)) != std::string_view::npos) return true;
    }
    return false;
}

struct InlineCase {
    const char* name;
    std::function<void(SecretString*)> run;  // ends by destroying or moving from the object
};

TEST(SecretInlineTest, ObjectBytesHoldNoSecretAfterwards) {
    const std::string_view secret = kShortSecret;
    const InlineCase cases[] = {
        {"destroyed", [](SecretString* s) { s->~SecretString(); }},
        {"grown to the heap, then destroyed",
         [](SecretString* s) {
             s->append(std::string(100, 'x'));
             s->~SecretString();
         }},
        {"cleared, then destroyed",
         [](SecretString* s) {
             s->clear();
             s->~SecretString();
         }},
        {"moved into another, then destroyed",
         [](SecretString* s) {
             SecretString target(std::move(*s));
             EXPECT_EQ(target.view(), kShortSecret);
             s->~SecretString();
         }},
        {"move-assigned to another, then destroyed",
         [](SecretString* s) {
             SecretString target("other");
             target = std::move(*s);
             EXPECT_EQ(target.view(), kShortSecret);
             s->~SecretString();
         }},
    };
    for (const auto& c : cases) {
        // Raw storage outlives the object in it, so its bytes can be examined after the destructor
        // has run. Nothing destroys the object automatically, which is why the cases call the
        // destructor by hand.
        alignas(SecretString) unsigned char storage[sizeof(SecretString)];
        auto* s = new (storage) SecretString(secret);
        // Proves that the secret really sits inside the object. If it were on the heap, the check
        // after the run would pass without meaning anything.
        ASSERT_TRUE(object_holds_piece(storage, sizeof storage, secret));
        c.run(s);
        EXPECT_FALSE(object_holds_piece(storage, sizeof storage, secret)) << c.name;
    }
}

TEST(SecretInlineTest, MovedFromStringIsEmptyAndHoldsNoSecret) {
    // The short secret would linger in the object itself and the long one in its heap buffer, so
    // each is looked for in both places.
    for (std::string_view secret :
         {std::string_view(kShortSecret), std::string_view(kLongSecret)}) {
        SecretString source(secret);
        SecretString target(std::move(source));
        EXPECT_TRUE(source.empty());
        EXPECT_FALSE(object_holds_piece(&source, sizeof source, secret));
        EXPECT_FALSE(object_holds_piece(source.data(), source.capacity(), secret));
        EXPECT_EQ(target.view(), secret);

        SecretString assigned;
        assigned = std::move(target);
        EXPECT_TRUE(target.empty());
        EXPECT_FALSE(object_holds_piece(&target, sizeof target, secret));
        EXPECT_FALSE(object_holds_piece(target.data(), target.capacity(), secret));
        EXPECT_EQ(assigned.view(), secret);
    }
}

TEST(SecretClearTest, ClearZeroesWholeCapacity) {
    SecretString text(kLongSecret);
    text.reserve(200);
    text.clear();
    EXPECT_TRUE(text.empty());
    // The view spans the capacity, not the size, which is 0 by now. Having reserved 200 for 39
    // characters, the test covers the unused part as well.
    const std::string_view whole(text.data(), text.capacity());
    EXPECT_EQ(whole.find_first_not_of('\0'), std::string_view::npos);

    SecretBytes bytes(as_bytes(kLongSecret));
    // Pointer and size are taken before clear, which resets the size. Reading the buffer
    // afterwards relies on clear keeping the allocation.
    const std::uint8_t* buffer = bytes.data();
    const std::size_t size = bytes.size();
    bytes.clear();
    EXPECT_TRUE(bytes.empty());
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], 0) << i;
}

// Buffers past the large-buffer size come from pages of their own: growing into
// one, shrinking out of it and copying it keep every byte, and clearing one wipes it.
TEST(SecretLargeBufferTest, TextCrossesTheLargeSizeBothWays) {
    std::string expected;
    SecretString text;
    for (std::size_t i = 0; expected.size() < 3 * kLargeBufferBytes; ++i) {
        // The running number makes the pieces differ, so a part lost, doubled or swapped while the
        // buffer moves shows in the comparison.
        const std::string piece = "piece " + std::to_string(i) + ";";
        expected += piece;
        text.append(piece);
    }
    ASSERT_GE(text.capacity(), kLargeBufferBytes);
    EXPECT_EQ(text.view(), expected);

    const SecretString copy(text);
    EXPECT_EQ(copy.view(), expected);
    text.storage().resize(100);
    // resize alone shortens the text but keeps the capacity; it is this call that moves the 100
    // characters back to a small buffer.
    text.storage().shrink_to_fit();
    EXPECT_LT(text.capacity(), kLargeBufferBytes);
    EXPECT_EQ(text.view(), expected.substr(0, 100));

    // Exactly the large size: the smallest block of its own.
    SecretBytes bytes(kLargeBufferBytes);
    // Marks the last byte of the full buffer. The append below needs more room, and the mark must
    // survive the move.
    bytes.data()[kLargeBufferBytes - 1] = 0x5a;
    bytes.append(as_bytes(kLongSecret));
    EXPECT_EQ(bytes.data()[kLargeBufferBytes - 1], 0x5a);
    // Fetched after the append, which may have moved the content to another buffer.
    const std::uint8_t* buffer = bytes.data();
    const std::size_t size = bytes.size();
    bytes.clear();
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], 0) << i;
}

TEST(SecretStringTest, CopiesAndAssignmentsKeepText) {
    SecretString a(kLongSecret);
    SecretString b(a);
    EXPECT_EQ(b, a);
    SecretString c(kShortSecret);
    c = a;
    EXPECT_EQ(c.view(), kLongSecret);
    SecretString& alias = c;
    c = alias;  // self-assignment keeps the text
    EXPECT_EQ(c.view(), kLongSecret);
    // Moving a string onto itself must keep the text too, which the standard does not promise for
    // std::string.
    c = std::move(alias);
    EXPECT_EQ(c.view(), kLongSecret);
    c.push_back('!');
    // sizeof counts the literal's terminator: 39 characters and 1 make 40, the same as the text
    // with the added exclamation mark.
    EXPECT_EQ(c.size(), sizeof(kLongSecret));
}

TEST(SecretBytesTest, ComparesContentAndLength) {
    const std::uint8_t abc[] = {1, 2, 3};
    const std::uint8_t abd[] = {1, 2, 4};
    const std::uint8_t ab[] = {1, 2};
    struct Case {
        SecretBytes left;
        SecretBytes right;
        bool equal;
    };
    const Case cases[] = {
        {SecretBytes(std::span(abc)), SecretBytes(std::span(abc)), true},
        {SecretBytes(std::span(abc)), SecretBytes(std::span(abd)), false},
        {SecretBytes(std::span(abc)), SecretBytes(std::span(ab)), false},
        {SecretBytes(), SecretBytes(), true},
        {SecretBytes(), SecretBytes(std::size_t{1}), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].left == cases[i].right, cases[i].equal) << i;
    }
}

TEST(SecureWipeTest, ZeroesExactlyTheRange) {
    unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Covers indexes 2 to 5; the bytes on either side, 2 and 7, must stay as they are.
    secure_wipe(buffer + 2, 4);
    const unsigned char expected[8] = {1, 2, 0, 0, 0, 0, 7, 8};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
    // A null pointer with length 0 has to be accepted; getting past this call is the check.
    secure_wipe(nullptr, 0);
}

}  // namespace
}  // namespace corvane::common
