// The item record and every read and write path of its JSON.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "vault/item.hpp"

namespace corvane::vault {
namespace {
namespace item_test {

namespace json = common::json;
using common::Timestamp;
using common::Uuid;

// The lower-case hyphenated form is both what the cases feed in and what writing must give back,
// so one constant serves as input and as expected output.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::int64_t kSeconds = 1714551330;  // 2024-05-01T08:15:30Z

// An item object built member by member, so that a case can drop, change, repeat
// or reorder keys.
using Members = std::vector<std::pair<std::string, std::string>>;

// Values are raw JSON text, so a string carries its own quotes and a case can put any fragment in
// a member's place. folder_id, passkey_data, tags and schema_version are left out and take their
// defaults on reading. The order and the lengths here fix the column numbers that
// SyntaxRulesApplyToBytesAndText expects.
Members required_members() {
    return {
        {"id", std::string("\"") + kId + "\""},
        {"item_type", R"("login")"},
        {"name", R"("GitHub")"},
        {"sections", "[]"},
        {"favorite", "false"},
        {"history", "[]"},
        {"notes", R"("")"},
        {"created_at", R"("2024-05-01T08:15:30Z")"},
        {"updated_at", R"("2024-05-01T08:15:30Z")"},
    };
}

// Pastes keys and values without escaping or checking them. That lets a case slip a second key in
// through a value: setting favorite to false,"name":"GitHub" yields an object that holds name
// twice, which with() alone cannot build since it replaces an existing key.
std::string object(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // Longer than the opening brace means a member has been written already, so the comma
        // falls between members and an empty list gives {}.
        if (text.size() > 1) text += ',';
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// Works on its own copy, so the caller's base list stays as it was for the next case. An existing
// key keeps its position and gets the new value; an absent one goes to the end.
Members with(Members members, const std::string& key, const std::string& value) {
    for (auto& member : members) {
        if (member.first == key) {
            member.second = value;
            return members;
        }
    }
    members.emplace_back(key, value);
    return members;
}

// Drops every member with that key; a key that is not there leaves the list unchanged.
Members without(Members members, const std::string& key) {
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
    return members;
}

// The exact text expected for required_members(): thirteen keys in one fixed order, no white
// space, null for the absent folder and passkey data. A change in key order or in a default shows
// up here as a text difference.
const std::string kMinimalWritten =
    std::string(R"({"id":")") + kId +
    R"(","item_type":"login","name":"GitHub","sections":[],"folder_id":null,"favorite":false,"history":[],)"
    R"("notes":"","created_at":"2024-05-01T08:15:30Z","updated_at":"2024-05-01T08:15:30Z","passkey_data":null,)"
    R"("tags":[],"schema_version":1})";

// Checks the defaults twice, first on the members in memory and then through the full written
// text, which also pins the key order.
TEST(VaultItem, NineRequiredKeysReadWithDefaultsAndWriteAllThirteen) {
    auto item = deserialize(object(required_members()));
    ASSERT_TRUE(item) << item.error().to_string();
    EXPECT_EQ(item->id.to_string(), kId);
    EXPECT_EQ(item->item_type, ItemType::Login);
    EXPECT_FALSE(item->folder_id);
    EXPECT_FALSE(item->passkey_data);
    EXPECT_TRUE(item->tags.empty());
    EXPECT_EQ(item->schema_version, 1u);
    EXPECT_EQ(item->created_at, (Timestamp{kSeconds, 0}));
    EXPECT_EQ(serialize(*item).view(), kMinimalWritten);
}

// Shared by two tests that fill error differently: ReadingRulesAndTheirErrors compares it with the
// bare message, SyntaxRulesApplyToBytesAndText with the text that ends in line and column.
struct ReadCase {
    const char* name;
    std::string text;
    std::string error;  // message without position; empty: reads
};

// The object cases start from a valid item and alter a member or two, so the expected error comes
// from that change and not from the rest of the text.
TEST(VaultItem, ReadingRulesAndTheirErrors) {
    const Members base = required_members();
    // Holds thirteen values and no closing bracket. The cases end it with ] for the full
    // positional form, or with ,null] for one value too many.
    std::string fourteen =
        "[\"" + std::string(kId) +
        R"(","login","n",[],null,false,[],"","2024-05-01T08:15:30Z","2024-05-01T08:15:30Z",null,[],1)";
    // With several members missing, id is reported ahead of name. An array is read by position,
    // which is why [[]] fails on its first element as a bad id rather than as a wrong outer type.
    // By position, ten values suffice because the last three have defaults, while nine lack
    // updated_at; folder_id sits fifth and has to be given as null. For schema_version, 4294967295
    // is the largest u32 and 4294967296 is out of range, and 1.0 and 1e0 are refused as floating
    // point although their value is whole.
    const ReadCase cases[] = {
        {"keys in reverse order", object(Members(base.rbegin(), base.rend())), ""},
        {"lacks name and id", object(without(without(base, "name"), "id")), "missing field `id`"},
        {"lacks updated_at", object(without(base, "updated_at")), "missing field `updated_at`"},
        {"ID is an unknown key",
         object(with(without(base, "id"), "ID", std::string("\"") + kId + "\"")),
         "missing field `id`"},
        {"unknown keys with nested values",
         object(with(with(base, "extra", R"({"a":[1,{"b":null}]})"), "more", "[[]]")), ""},
        {"name twice, equal", object(with(base, "favorite", R"(false,"name":"GitHub")")),
         "duplicate field `name`"},
        {"folder_id null", object(with(base, "folder_id", "null")), ""},
        {"folder_id empty string", object(with(base, "folder_id", R"("")")),
         "invalid length: expected length 32 for simple format, found 0"},
        {"folder_id number", object(with(base, "folder_id", "5")),
         "invalid type: integer, expected a formatted UUID string"},
        {"id not a string", object(with(base, "id", "null")),
         "invalid type: null, expected a formatted UUID string"},
        {"id malformed", object(with(base, "id", R"("67e55044-10b1-426f-9247-bb680e5fe0c")")),
         "invalid group length in group 5: expected 12, found 11"},
        {"unknown item kind", object(with(base, "item_type", R"("Login")")),
         "unknown variant `Login`, expected one of `login`, `password`, `secure_note`, "
         "`credit_card`, `bank_account`, "
         "`crypto_wallet`, `identity`, `passport`, `driver_license`, `id_card`, `api_credential`, "
         "`database`, "
         "`server`, `ssh_key`, `software_license`, `wireless_router`, `membership`, "
         "`medical_record`, `passkey`, "
         "`document`"},
        {"favorite null", object(with(base, "favorite", "null")),
         "invalid type: null, expected a boolean"},
        {"name number", object(with(base, "name", "1")),
         "invalid type: integer, expected a string"},
        {"sections object", object(with(base, "sections", "{}")),
         "invalid type: object, expected a sequence"},
        {"history entry without timestamp", object(with(base, "history", R"([{"data":"{}"}])")),
         "missing field `timestamp`"},
        {"history entry positional",
         object(with(base, "history", R"([["{}","2024-05-01T08:15:30Z"]])")), ""},
        {"history entry too short", object(with(base, "history", R"([["{}"]])")),
         "invalid length 1, expected struct HistoryEntry with 2 elements"},
        {"history entry a string", object(with(base, "history", R"(["{}"])")),
         "invalid type: string, expected struct HistoryEntry"},
        {"history entry repeats data", object(with(base, "history", R"([{"data":"","data":""}])")),
         "duplicate field `data`"},
        {"timestamp garbage", object(with(base, "created_at", R"("yesterday")")),
         "invalid timestamp: expected a four-digit year at position 1"},
        {"timestamp number", object(with(base, "created_at", "0")),
         "invalid type: integer, expected an RFC 3339 date-time string"},
        {"schema_version 0", object(with(base, "schema_version", "0")), ""},
        {"schema_version largest", object(with(base, "schema_version", "4294967295")), ""},
        {"schema_version 1.0", object(with(base, "schema_version", "1.0")),
         "invalid type: floating point, expected u32"},
        {"schema_version -1", object(with(base, "schema_version", "-1")),
         "invalid value: integer out of range, expected u32"},
        {"schema_version 2^32", object(with(base, "schema_version", "4294967296")),
         "invalid value: integer out of range, expected u32"},
        {"schema_version 1e0", object(with(base, "schema_version", "1e0")),
         "invalid type: floating point, expected u32"},
        {"tags null", object(with(base, "tags", "null")),
         "invalid type: null, expected a sequence"},
        {"tags empty", object(with(base, "tags", "[]")), ""},
        {"tags with a number", object(with(base, "tags", R"(["a",1])")),
         "invalid type: integer, expected a string"},
        {"passkey data null", object(with(base, "passkey_data", "null")), ""},
        {"not an object", "[[]]", "invalid type: array, expected a formatted UUID string"},
        {"a string", R"("item")", "invalid type: string, expected struct VaultItem"},
        {"null", "null", "invalid type: null, expected struct VaultItem"},
        {"positional ten values",
         "[\"" + std::string(kId) +
             R"(","login","n",[],null,false,[],"","2024-05-01T08:15:30Z","2024-05-01T08:15:30Z"])",
         ""},
        {"positional nine values",
         "[\"" + std::string(kId) + R"(","login","n",[],null,false,[],"","2024-05-01T08:15:30Z"])",
         "invalid length 9, expected struct VaultItem with 13 elements"},
        {"positional thirteen values", fourteen + "]", ""},
        {"positional fourteen values", fourteen + ",null]",
         "invalid length 14, expected struct VaultItem with 13 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = deserialize(c.text);
        // Cases that read stop here, so the generic path below is compared for failing cases
        // alone.
        if (c.error.empty()) {
            EXPECT_TRUE(item) << item.error().to_string();
            continue;
        }
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().message, c.error);
        EXPECT_TRUE(item.error().has_position());
        // The generic value path follows the same member rules, without a position;
        // a repeated key cannot arise there.
        auto generic = deserialize_value(json::parse(c.text).value());
        // Parsing to a generic value has already dropped one of the two keys, so the outcome
        // differs by case: the item with name twice now reads, while the history entry with data
        // twice fails for its missing timestamp instead.
        if (c.error.starts_with("duplicate")) continue;
        ASSERT_FALSE(generic);
        // Without a position the full text equals the bare message, so the same expected string
        // serves both paths.
        EXPECT_EQ(generic.error().to_string(), c.error);
    }
}

// The valid object is 208 bytes long, and the expected columns count from 1. A second object
// therefore fails at 209, and " x" at 210, because the space at 209 is allowed. Replacing the
// final brace with ",}" puts the comma at 208 and the error on the brace at 209. Changing the
// length of any value in required_members() shifts these numbers.
TEST(VaultItem, SyntaxRulesApplyToBytesAndText) {
    const std::string good = object(required_members());
    const ReadCase cases[] = {
        {"white space after", good + " \t\r\n", ""},
        {"text after", good + " x", "trailing characters at line 1 column 210"},
        {"second object", good + "{}", "trailing characters at line 1 column 209"},
        {"trailing comma", good.substr(0, good.size() - 1) + ",}",
         "trailing comma at line 1 column 209"},
        {"invalid utf-8 in name", object(with(required_members(), "name", "\"\xff\"")),
         "invalid unicode code point at line 1 column 74"},
        {"raw control character in notes", object(with(required_members(), "notes", "\"a\x01\"")),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 136"},
        {"second line", "{\n\"id\": 1}",
         "invalid type: integer, expected a formatted UUID string at line 2 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing bytes instead of a string picks the byte overload, the one that may be handed
        // invalid UTF-8. The span points into c.text, which lives as long as the case table.
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        auto item = deserialize(bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(item) << item.error().to_string();
        } else {
            ASSERT_FALSE(item);
            EXPECT_EQ(item.error().to_string(), c.error);
        }
    }
}

TEST(VaultItem, NestingDepthCountsTheItemAsLevelOne) {
    // Wraps an empty object in deepest - 2 arrays. For 127 that is 125 arrays plus the object, 126
    // levels, and the item itself makes 127. deepest must be at least 2, since the subtraction is
    // unsigned and would wrap round to a huge length.
    auto with_passkey_depth = [](std::size_t deepest) {
        // deepest - 1 levels inside the item object.
        std::string value = std::string(deepest - 2, '[') + "{}" + std::string(deepest - 2, ']');
        return object(with(required_members(), "passkey_data", value));
    };
    auto accepted = deserialize(with_passkey_depth(127));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    // An item at the very limit must survive its own writing; otherwise it could be accepted once
    // and then be unreadable.
    EXPECT_EQ(deserialize(serialize(*accepted).view()).value(), *accepted);
    auto refused = deserialize(with_passkey_depth(128));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
    // An item in a list has the same depth as alone, so every list written reads back.
    auto bytes = [](std::string_view s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const std::vector<VaultItem> deepest = {*accepted};
    // The list's own array adds a bracket to the text but must not count towards the limit: the
    // item of depth 127 still reads inside it.
    auto list = deserialize_list(bytes(serialize_list(deepest).view()));
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(*list, deepest);
    // The allowance for the outer array must not loosen the limit either, so depth 128 fails in a
    // list as it does alone.
    auto refused_in_list = deserialize_list(bytes("[" + with_passkey_depth(128) + "]"));
    ASSERT_FALSE(refused_in_list);
    EXPECT_EQ(refused_in_list.error().message, "recursion limit exceeded");
    // The same limit holds inside a skipped unknown key.
    auto skipped = deserialize(
        object(with(required_members(), "x", std::string(127, '[') + std::string(127, ']'))));
    // The 127 arrays under the unknown key plus the item object make 128 levels, so skipping a
    // value has to count depth just as reading one does.
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
}

// Shows where the two paths part: the direct reader refuses the repeated key, while the generic
// value has room for one entry per key and ends up with the later one.
TEST(VaultItem, GenericValueFromTextWithRepeatedNameKeepsTheLast) {
    const std::string text =
        object(with(required_members(), "favorite", R"(false,"name":"Second")"));
    // The text holds name as "GitHub" first and, after favorite, as "Second".
    ASSERT_FALSE(deserialize(text));
    auto item = deserialize_value(json::parse(text).value());
    ASSERT_TRUE(item) << item.error().to_string();
    EXPECT_EQ(item->name.view(), "Second");
}

// Upper case, no hyphens, braces and the urn:uuid: prefix name the same sixteen bytes, so the
// written form must come out identical whatever was read.
TEST(VaultItem, UuidFormsReadToOneCanonicalId) {
    const char* forms[] = {
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto members = with(required_members(), "id", std::string("\"") + form + "\"");
        // folder_id is not among the required members, so this call appends it; the optional id
        // has to accept the same forms as the required one.
        members = with(members, "folder_id", std::string("\"") + form + "\"");
        auto item = deserialize(object(members));
        ASSERT_TRUE(item) << item.error().to_string();
        const std::string written(serialize(*item).view());
        // The closing quote is part of the search, so an id with extra characters after it would
        // not match.
        EXPECT_NE(written.find(std::string("\"id\":\"") + kId + "\""), std::string::npos);
        EXPECT_NE(written.find(std::string("\"folder_id\":\"") + kId + "\""), std::string::npos);
    }
}

TEST(VaultItem, TimestampsReadLenientlyAndWriteInUtcWithFewestFractionDigits) {
    struct Case {
        const char* read;
        const char* written;
    };
    const Case cases[] = {
        {"2024-05-01T16:15:30+08:00", "2024-05-01T08:15:30Z"},
        {"2024-05-01 08:15:30Z", "2024-05-01T08:15:30Z"},
        {"2024-05-01t08:15:30 utc", "2024-05-01T08:15:30Z"},
        {"2024-05-01T03:15:30-05:00  ", "2024-05-01T08:15:30Z"},
        {"2024-05-01T08:15:30.250Z", "2024-05-01T08:15:30.250Z"},
        {"2024-05-01T08:15:30.25Z", "2024-05-01T08:15:30.250Z"},
        {"2024-05-01T08:15:30.000001Z", "2024-05-01T08:15:30.000001Z"},
        {"2024-05-01T08:15:30.000000001Z", "2024-05-01T08:15:30.000000001Z"},
        {"2024-05-01T08:15:30.1234567891Z", "2024-05-01T08:15:30.123456789Z"},
        {"2024-05-01T08:15:30.000Z", "2024-05-01T08:15:30Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        auto members = with(required_members(), "created_at", std::string("\"") + c.read + "\"");
        // The same text goes into a history entry, so both places where a time can occur are held
        // to one set of rules.
        members = with(members, "history",
                       std::string(R"([{"data":"{}","timestamp":")") + c.read + "\"}]");
        auto item = deserialize(object(members));
        ASSERT_TRUE(item) << item.error().to_string();
        const std::string written(serialize(*item).view());
        EXPECT_NE(written.find(std::string("\"created_at\":\"") + c.written + "\""),
                  std::string::npos)
            << written;
        EXPECT_NE(written.find(std::string("\"timestamp\":\"") + c.written + "\""),
                  std::string::npos)
            << written;
    }
}

TEST(VaultItem, PasskeyDataIsKeptAsAGenericValueWithSortedKeys) {
    auto item = deserialize(object(with(required_members(), "passkey_data",
                                        R"({"b":[1,2.50,-3],"a":{"z":null,"y":"\u00e9"}})")));
    ASSERT_TRUE(item);
    const std::string written(serialize(*item).view());
    EXPECT_NE(
        written.find("\"passkey_data\":{\"a\":{\"y\":\"\xc3\xa9\",\"z\":null},\"b\":[1,2.5,-3]}"),
        std::string::npos)
        << written;
}

// Fills sections, history and tags by hand so that nested objects are covered too. In the expected
// text their keys are alphabetical at every level, unlike the order serialize() uses; the values
// have the same form in both.
TEST(VaultItem, GenericValueHasTheSameValueFormsWithAlphabeticalKeys) {
    VaultItem item = deserialize(object(required_members())).value();
    Section section = Section::create("default", "Details");
    section.add_field(Field::url("url", "URL", "https://github.com/"));
    item.sections.push_back(section);
    // 250'000'000 nanoseconds are a quarter of a second, written below as .250.
    item.history.push_back({"{}", Timestamp{kSeconds, 250'000'000}});
    item.tags = {"work", ""};
    const std::string expected =
        std::string(R"({"created_at":"2024-05-01T08:15:30Z","favorite":false,"folder_id":null,)") +
        R"("history":[{"data":"{}","timestamp":"2024-05-01T08:15:30.250Z"}],"id":")" + kId +
        R"(","item_type":"login","name":"GitHub","notes":"","passkey_data":null,"schema_version":1,)"
        R"("sections":[{"fields":[{"field_type":"url","hidden":false,"id":"url","label":"URL",)"
        R"("value":"https://github.com/"}],"id":"default","label":"Details"}],"tags":["work",""],)"
        R"("updated_at":"2024-05-01T08:15:30Z"})";
    EXPECT_EQ(json::write_secret(to_value(item)).view(), expected);
    // The comparison is made on the item, so a member lost on the way to the generic value or back
    // would fail here.
    EXPECT_EQ(deserialize_value(to_value(item)).value(), item);
}

TEST(VaultItem, CreateMakesAFreshItemFromOneClockReading) {
    // The five nanoseconds are there to show that the reading is taken over whole, without being
    // cut to seconds.
    const common::FakeClock clock(Timestamp{kSeconds, 5});
    // The spaces round the name must survive, and the second item shows that an empty name is
    // accepted.
    VaultItem item =
        VaultItem::create(ItemType::SecureNote, common::SecretString("  untrimmed "), clock.now());
    VaultItem other =
        VaultItem::create(ItemType::SecureNote, common::SecretString(""), clock.now());

    EXPECT_EQ(item.name.view(), "  untrimmed ");
    EXPECT_EQ(other.name.view(), "");
    EXPECT_EQ(item.item_type, ItemType::SecureNote);
    // The version is the upper half of byte 6, hence the shift by four; the variant is the top two
    // bits of byte 8, which the mask 0xC0 isolates and which must be binary 10.
    EXPECT_EQ(item.id.bytes[6] >> 4, 4);       // version 4
    EXPECT_EQ(item.id.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
    // Both items come from the same clock reading and kind, so the difference has to come from the
    // id's random bits.
    EXPECT_NE(item.id, other.id);
    EXPECT_EQ(item.created_at, (Timestamp{kSeconds, 5}));
    EXPECT_EQ(item.updated_at, item.created_at);
    EXPECT_TRUE(item.sections.empty() && item.history.empty() && item.tags.empty() &&
                item.notes.empty());
    EXPECT_FALSE(item.folder_id || item.passkey_data || item.favorite);
    EXPECT_EQ(item.schema_version, 1u);
}

TEST(VaultItem, TextThatIsNotUtf8IsWrittenSoThatTheItemReadsBack) {
    // A name or value taken from a file in a legacy encoding must not make the
    // whole item unreadable once it is sealed.
    VaultItem item = deserialize(object(required_members())).value();
    // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it. The cases
    // below put stray bytes in a section label, a field value and a tag as well, because the
    // reader would refuse the whole item over one of them.
    item.name = common::SecretString("Caf\xe9");
    Section section = Section::create("default", "D\xe9tails");
    section.add_field(Field::password("password", "Password", "pass\xffword"));
    item.sections.push_back(std::move(section));
    item.tags = {"\xc3"};

    auto back = deserialize(serialize(item).view());
    ASSERT_TRUE(back) << back.error().to_string();
    // Each stray byte becomes U+FFFD, the bytes EF BF BD, and the text around it stays as it was.
    // The item read back therefore differs from the one written.
    EXPECT_EQ(back->name.view(), "Caf\xef\xbf\xbd");
    EXPECT_EQ(back->sections[0].label, "D\xef\xbf\xbdtails");
    EXPECT_EQ(back->sections[0].fields[0].value.view(), "pass\xef\xbf\xbdword");
    EXPECT_EQ(back->tags, std::vector<std::string>{"\xef\xbf\xbd"});
}

// The two items share an id, so the test also shows that a list is read without refusing repeated
// ids.
TEST(VaultItem, ListsOfItems) {
    const VaultItem a = deserialize(object(required_members())).value();
    VaultItem b = a;
    b.name = "Other";
    const std::vector<VaultItem> items = {a, b};
    const auto text = serialize_list(items);
    // A list is the items' own texts joined by commas inside brackets, byte for byte, so an item
    // has one written form whether alone or listed.
    EXPECT_EQ(text.view(), "[" + std::string(serialize(a).view()) + "," +
                               std::string(serialize(b).view()) + "]");
    EXPECT_EQ(serialize_list({}).view(), "[]");

    auto bytes = [](std::string_view s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(deserialize_list(bytes(text.view())).value(), items);
    EXPECT_TRUE(deserialize_list(bytes(" [ ] ")).value().empty());
    // One unreadable item fails the whole list; the good item before it is not returned by itself.
    auto failed = deserialize_list(bytes("[" + std::string(serialize(a).view()) + ",{}]"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "missing field `id`");
    auto not_a_list = deserialize_list(bytes(serialize(a).view()));
    ASSERT_FALSE(not_a_list);
    EXPECT_EQ(not_a_list.error().message, "invalid type: object, expected a sequence");
}

// Items of every kind with awkward content, for the round-trip property.
class ItemGenerator {
public:
    // The seed fixes the sequence of picks, but the ids come from Uuid::new_v4() and do not follow
    // it, so a failing item may return with another id.
    explicit ItemGenerator(std::uint32_t seed) : rng_(seed) {}

    std::string text() {
        static const std::string_view fragments[] = {"a",
                                                     "Z",
                                                     " ",
                                                     "\"",
                                                     "\\",
                                                     "/",
                                                     "\n",
                                                     "\t",
                                                     "\x01",
                                                     "\x1f",
                                                     "\x7f",
                                                     "\xc3\xa9",
                                                     "\xe4\xb8\xad",
                                                     "\xf0\x9f\x94\x91",
                                                     "{}",
                                                     "[",
                                                     "0",
                                                     "\\u0000",
                                                     "password",
                                                     ""};
        std::string out;
        const auto n = pick(0, 12);
        for (int i = 0; i < n; ++i)
            out += fragments[static_cast<std::size_t>(pick(0, std::size(fragments) - 1))];
        return out;
    }

    // The bounds are the first second of year 1 and the last of year 9999, the range a four-digit
    // year can express. The fractions need zero, three, six and nine digits when written.
    Timestamp time() {
        static const std::uint32_t fractions[] = {0, 250'000'000, 1'000,
                                                  1, 999'999'999, 123'456'000};
        return Timestamp{pick(-62135596800, 253402300799),
                         fractions[pick(0, std::size(fractions) - 1)]};
    }

    json::SecretValue passkey() {
        json::Value value = json::Value::object();
        value[text()] = pick(-1000, 1000);
        // Unless the pick is a multiple of 7, the quotient has no finite decimal form, so the
        // writer has to give enough digits for reading to recover the same double.
        value["f"] = static_cast<double>(pick(-100000, 100000)) / 7.0;
        value["list"] = json::Value::array({true, nullptr, text(), json::Value::object()});
        return json::to_secret(value);
    }

    // History has to be filled last: its entries are copies of the item as it stands, so a member
    // set after that point would be missing from them.
    VaultItem item(ItemType type) {
        VaultItem item;
        item.id = Uuid::new_v4();
        item.item_type = type;
        item.name = common::SecretString(text());
        const auto sections = pick(0, 3);
        for (int s = 0; s < sections; ++s) {
            // C++ leaves open which of the two text() calls runs first, so id and label may change
            // places between compilers; the properties tested hold either way.
            Section section = Section::create(text(), text());
            const auto fields = pick(0, 4);
            for (int f = 0; f < fields; ++f) {
                Field field;
                field.id = text();
                field.label = text();
                field.field_type =
                    kAllFieldTypes[static_cast<std::size_t>(pick(0, kAllFieldTypes.size() - 1))];
                field.value = common::SecretString(text());
                field.hidden = pick(0, 1) == 1;
                section.add_field(std::move(field));
            }
            item.sections.push_back(std::move(section));
        }
        if (pick(0, 1)) item.folder_id = Uuid::new_v4();
        item.favorite = pick(0, 1) == 1;
        item.notes = common::SecretString(text());
        item.created_at = time();
        item.updated_at = time();
        if (pick(0, 1)) item.passkey_data = passkey();
        for (auto t = pick(0, 3); t > 0; --t) item.tags.push_back(text());
        // Values other than 1 are included so that a version replaced by the default would be
        // noticed.
        item.schema_version = static_cast<std::uint32_t>(pick(0, 3));
        for (auto h = pick(0, 2); h > 0; --h) {
            VaultItem earlier = item;
            // Without this the second entry would carry the first inside its own text, and entries
            // would grow with each one added. The id is kept, which the round-trip test relies on.
            earlier.history.clear();
            earlier.name = common::SecretString(text());
            item.history.push_back({serialize(earlier), earlier.updated_at});
        }
        return item;
    }

private:
    // Both ends are included, so callers picking an index pass size - 1, and low must not exceed
    // high. The width is 64 bits because the seconds in time() do not fit in 32.
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(rng_);
    }
    // Each pick advances this state, so adding, dropping or moving one changes what is generated
    // after it, even with the same seed.
    std::mt19937 rng_;
};

TEST(VaultItem, WriteReadWriteIsIdenticalForGeneratedItemsOfEveryKind) {
    ItemGenerator generate(20240501);
    for (int round = 0; round < 10; ++round) {
        for (ItemType type : kAllItemTypes) {
            const VaultItem item = generate.item(type);
            const auto written = serialize(item);
            auto back = deserialize(written.view());
            ASSERT_TRUE(back) << back.error().to_string() << "\n" << written.view();
            EXPECT_EQ(*back, item);
            // Equal bytes are asked for besides equal items, so a member that == passed over would
            // still show up in the text.
            EXPECT_EQ(serialize(*back), written);

            // Through the generic value and its alphabetical text, the item is the same.
            auto through_value = deserialize_value(
                json::parse_secret(json::write_secret(to_value(item)).view()).value());
            ASSERT_TRUE(through_value) << through_value.error().to_string();
            // The detour sorts the keys, yet writing the item again must restore its own fixed
            // order and give the first text exactly.
            EXPECT_EQ(serialize(*through_value), written);

            // Each history entry reads back as an item with the same id.
            for (const HistoryEntry& entry : item.history) {
                // An entry's data is itself the text of an item, so it goes through the same
                // reader as a current one.
                auto earlier = deserialize(entry.data.view());
                ASSERT_TRUE(earlier);
                EXPECT_EQ(earlier->id, item.id);
            }
        }
    }
}

// The copy a save starts from: every member but the history, over generated items that
// between them fill every member (folder, passkey data, tags, history included).
TEST(VaultItem, CopyWithoutHistoryKeepsEveryOtherMember) {
    ItemGenerator generate(7);
    for (int round = 0; round < 10; ++round) {
        for (ItemType type : kAllItemTypes) {
            const VaultItem item = generate.item(type);
            VaultItem expected = item;
            expected.history.clear();
            // The expected value is a full copy with its history cleared afterwards, so a member
            // that copy_without_history() fails to carry over makes the two differ.
            EXPECT_EQ(copy_without_history(item), expected);
            EXPECT_EQ(serialize(copy_without_history(item)), serialize(expected));
        }
    }
}

}  // namespace item_test
}  // namespace
}  // namespace corvane::vault
