/*
 * Checks the parsing, printing, generation, ordering and hashing of UUIDs. Parsing is tested by
 * feeding several spellings of one id, which must all give the same sixteen bytes and print in one
 * canonical form. Generated ids are printed and parsed back, so the two directions are also held
 * against each other on fresh values.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace corvane::common {
namespace {
namespace uuid_test {

// The bytes are in the order of the text, so 0x67 is the leading "67" of kCanonical.
constexpr std::array<std::uint8_t, 16> kBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                                 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
constexpr char kCanonical[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, ParsesEveryAcceptedForm) {
    const char* forms[] = {
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10b1-426F-9247-BB680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* form : forms) {
        const auto id = Uuid::parse(form);
        ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
        EXPECT_EQ(id->bytes, kBytes) << form;
        // Upper case, braces and the prefix are not kept: printing gives lower case with hyphens
        // whatever was read.
        EXPECT_EQ(id->to_string(), kCanonical) << form;
    }
}

// Comparing the whole message shows that none of the input is repeated in it. Positions count from
// one over the full text, prefix included: the "g" is character 35 of the id and, after the nine
// of "urn:uuid:", is reported at 44. Group lengths are reported ahead of the group count, so six
// groups with a short fifth one name group 5, while a trailing hyphen after five good groups gives
// a count of 6.
TEST(UuidTest, RejectsMalformedTextWithoutQuotingIt) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0",
         "invalid length: expected length 32 for simple format, found 30"},
        {"67e5504410b1426f9247bb680e5fe0c800",
         "invalid length: expected length 32 for simple format, found 34"},
        {"67z5504410b1426f9247bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
         "at 3"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c",
         "invalid group length in group 5: expected 12, found 11"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8",
         "invalid group length in group 1: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8",
         "invalid group length in group 5: expected 12, found 4"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8",
         "invalid group length in group 4: expected 4, found 16"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid format: an opening `{` needs a closing `}`"},
        {"{67e5504410b1426f9247bb680e5fe0c8}",
         "invalid group length in group 1: expected 8, found 32"},
        {"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
         "at 1"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
         "at 1"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0g8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
         "at 44"},
        {"67e55044 10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
         "at 9"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-] "
         "at 35"},
    };
    for (const auto& c : cases) {
        const auto id = Uuid::parse(c.text);
        ASSERT_FALSE(id.has_value()) << c.text;
        EXPECT_EQ(id.error(), c.message) << c.text;
    }
}

TEST(UuidTest, GeneratesDistinctVersion4Ids) {
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        // Alternates between the two generators, so both feed the same check for duplicates.
        // generate_v4 returns a result that must hold a value before it can be dereferenced.
        const Uuid id = i % 2 == 0 ? Uuid::new_v4() : *Uuid::generate_v4();
        // The upper half of byte 6 is the version, and the top two bits of byte 8 are the variant,
        // binary 10.
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
        const std::string text = id.to_string();
        // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version
        // digit.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), id);
        // insert reports false for an id already in the set, which relies on the ordering of Uuid.
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(UuidTest, NilOrderAndHash) {
    // The empty braces zero every byte, which is what makes this the nil id.
    const Uuid nil{};
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
    const Uuid id{kBytes};
    EXPECT_FALSE(id.is_nil());
    EXPECT_LT(nil, id);

    // Ids differing in a single byte anywhere must not collide.
    std::unordered_set<std::size_t> hashes;
    for (std::size_t i = 0; i < 16; ++i) {
        Uuid changed = nil;
        changed.bytes[i] = 1;
        // Stores the hash values, not the ids, so two ids with equal hashes shrink the set. A hash
        // that merely xored the two halves would fail, as byte 0 and byte 8 would give the same
        // value.
        hashes.insert(std::hash<Uuid>{}(changed));
    }
    hashes.insert(std::hash<Uuid>{}(nil));
    // Sixteen ids with one changed byte, plus nil itself.
    EXPECT_EQ(hashes.size(), 17u);
}

}  // namespace uuid_test
}  // namespace
}  // namespace corvane::common
