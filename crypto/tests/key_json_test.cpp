// Keys in JSON: arrays of exactly 32 integers 0 to 255, written only as secret text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "crypto/db_key.hpp"
#include "crypto/kek.hpp"
#include "crypto/key_json.hpp"
#include "crypto/keys.hpp"
#include "crypto/master_key.hpp"

namespace corvane::crypto {

// One required and one optional key, so that both kinds of field pass through the codec. The
// defaulted comparison lets the tests compare whole records after a round trip.
struct KeyedRecord {
    VaultKey vault_key;
    std::optional<ItemKey> item_key;
    bool operator==(const KeyedRecord&) const = default;
};
// The argument carries only the type, so the description can be looked up without a KeyedRecord at
// hand.
constexpr auto json_record(std::type_identity<KeyedRecord>) {
    namespace j = common::json;
    // An empty item_key is left out of the text altogether and not written as null, as the
    // round-trip test checks with its second record.
    return j::record<KeyedRecord>("KeyedRecord", j::required("vault_key", &KeyedRecord::vault_key),
                                  j::omitted("item_key", &KeyedRecord::item_key));
}

namespace {
namespace key_json_test {

namespace json = common::json;

// Distinct bytes, so that a swapped or dropped element changes the result. counting(1) gives 1 to
// 32, and counting(224) gives 224 to 255, the largest value a byte can hold.
std::array<std::uint8_t, 32> counting(std::uint8_t from) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

// Builds the expected text without the codec: counting(1) becomes [1,2, and so on up to 32], with
// no spaces. to_string prints each byte as a number, not as a character.
std::string array_text(const std::array<std::uint8_t, 32>& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(bytes[i]);
    return text + "]";
}

TEST(KeyJson, EveryKeyTypeRoundTripsAsThirtyTwoBytes) {
    const auto bytes = counting(224);  // runs through 255 and wraps to 0
    const KeyedRecord record{VaultKey(bytes), ItemKey(counting(1))};
    const common::SecretString text = json::write_secret(record);
    EXPECT_EQ(text.view(), R"({"vault_key":)" + array_text(bytes) + R"(,"item_key":)" +
                               array_text(counting(1)) + "}");
    // Reading has two paths, straight from text and through a parsed value tree on the next line.
    // Both must give the same record.
    EXPECT_EQ(json::read<KeyedRecord>(text.view()).value(), record);
    EXPECT_EQ(json::from_value<KeyedRecord>(json::parse(text.view()).value()).value(), record);

    const KeyedRecord without{VaultKey(bytes), std::nullopt};
    EXPECT_EQ(json::write_secret(without).view(), R"({"vault_key":)" + array_text(bytes) + "}");
    EXPECT_EQ(json::write_secret(Key32(bytes)).view(), array_text(bytes));
    EXPECT_EQ(json::read<SymmetricKey>(array_text(bytes)).value(), SymmetricKey(bytes));
}

// Fills and compares the key through data(), so it asks of K only a default constructor, 32
// accessible bytes and a codec. The two halves cover the text path and the value path.
template <class K>
void expect_round_trip(const std::array<std::uint8_t, 32>& bytes) {
    K key;
    std::copy(bytes.begin(), bytes.end(), key.data());
    const common::SecretString text = json::write_secret(key);
    EXPECT_EQ(text.view(), array_text(bytes));
    auto back = json::read<K>(text.view());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back->data()));
    auto from_value = json::from_value<K>(json::to_secret_value(key));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), from_value->data()));
}

TEST(KeyJson, EachKeyTypeOfTheHierarchyHasTheSameForm) {
    const auto bytes = counting(100);
    expect_round_trip<Key32>(bytes);
    expect_round_trip<MasterKey>(bytes);
    expect_round_trip<KeyEncryptionKey>(bytes);
    expect_round_trip<SymmetricKey>(bytes);
    expect_round_trip<VaultKey>(bytes);
    expect_round_trip<ItemKey>(bytes);
    expect_round_trip<DatabaseKey>(bytes);
}

TEST(KeyJson, AFailedReadLeavesTheKeyAllZeros) {
    // Reads [1, up to 32]. The last check cuts off the closing bracket and appends a further
    // element, which makes 33.
    const std::string full = array_text(counting(1));
    // The second text is also too short, yet the range error is the one reported: elements are
    // checked as they are read, before the count is known.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[1,2,3]", "invalid length 3, expected an array of length 32"},
        {"[1,2,256]", "invalid value: integer out of range, expected u8"},
        {"\"AQID\"", "invalid type: string, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts out non-zero, so the zeros found after the failed read must have been put there
        // by the codec.
        VaultKey key(counting(9));
        json::TextReader reader(c.text);
        auto read = json::Codec<VaultKey>::read(reader, key);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.message);
        EXPECT_EQ(key, VaultKey());
        // Filled again because the first read has just cleared it. Without this the value path
        // would pass with no clearing of its own.
        key = VaultKey(counting(9));
        auto from_value = json::Codec<VaultKey>::read(json::parse(c.text).value(), key);
        ASSERT_FALSE(from_value);
        EXPECT_EQ(from_value.error().message, c.message);
        EXPECT_EQ(key, VaultKey());
    }
    // 33 elements, though the first 32 are a whole key.
    auto too_long = json::read<VaultKey>(full.substr(0, full.size() - 1) + ",0]");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "invalid length 33, expected an array of length 32");
}

}  // namespace key_json_test
}  // namespace
}  // namespace corvane::crypto
