/*
 * Checks how single exported items, written as short JSON texts, turn into vault items. The helper
 * json parses a text, and converted passes it to convert_item and unwraps the result, so a test
 * can compare one property per line; tests that expect a refusal or a skip call convert_item
 * themselves. The smaller steps for times, tags and ids are also called directly. Larger tests
 * walk a table of cases and stream the case's text into the failure message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/json/json.hpp"
#include "core/import/onepassword_pux.hpp"

namespace corvane::core::import::onepassword_pux {
namespace {
namespace onepassword_pux_item_test {

namespace fs = std::filesystem;
using vault::FieldType;
using vault::ItemType;

const common::Uuid kFolder = common::Uuid::parse("5b1e0c4e-8f0a-4c52-9d07-3d1f1f9b8a10").value();
constexpr std::string_view kVaultIdentifier = "vault-x";

// A text that does not parse is reported and gives a null Json, so the caller goes on. Through
// converted this shows up as a second failure, since convert_item refuses null as no object.
Json json(std::string_view text) {
    auto parsed = common::json::parse_secret(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().to_string());
    return parsed ? std::move(*parsed) : Json();
}

// Serves the failure messages. The string is copied out while the temporary from take_secret still
// lives; its view would not outlast the return.
std::string dump(const Json& value) {
    common::json::Writer writer(common::json::Writer::Style::Pretty);
    writer.value(value);
    return std::string(writer.take_secret().view());
}

// Two layers are unwrapped: the result holds an error when the item was refused, and the optional
// inside it is empty when the item was skipped. Both are reported here and give a default item, so
// the caller's own checks may fail as well. The index is the item's place in its vault and counts
// towards the id of an item without a source id.
vault::VaultItem converted(std::string_view item_json, std::size_t index = 0) {
    auto result = convert_item(json(item_json), kFolder, kVaultIdentifier, index,
                               common::SystemClock().now());
    EXPECT_TRUE(result && result->has_value()) << item_json;
    return result && result->has_value() ? std::move(**result) : vault::VaultItem();
}

// The fixtures: one exported item per category with the vault item it must become.
// Each key of "expected" is compared with the item's own JSON under that key.
TEST(OnePuxItemTest, EachCategoryFixtureConvertsToItsExpectedItem) {
    const fs::path folder = fs::path(CORVANE_ONEPUX_FIXTURES);
    std::set<std::string> categories;
    std::size_t fixtures = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
        if (file.path().extension() != ".json") continue;
        ++fixtures;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path());
        std::stringstream text;
        text << in.rdbuf();
        const Json fixture = json(text.str());
        const Json& item = fixture.at("item");
        if (const Json* category = member(&item, "categoryUuid"))
            categories.insert(std::string(category->get_ref<const Json::string_t&>()));

        auto result = convert_item(item, kFolder, kVaultIdentifier, 0, common::SystemClock().now());
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->has_value());
        const vault::VaultItem& out = **result;
        EXPECT_EQ(out.folder_id, kFolder);
        EXPECT_TRUE(out.history.empty());
        const Json actual = vault::to_value(out);
        // Keys that the fixture leaves out go unchecked, so it can omit values that change from
        // run to run, such as a time taken from the clock.
        for (const auto& [key, want] : fixture.at("expected").items()) {
            const Json* got = member(&actual, std::string_view(key));
            ASSERT_NE(got, nullptr) << key;
            EXPECT_EQ(*got, want) << key << " is\n" << dump(*got) << "\nnot\n" << dump(want);
        }
    }
    // The list below has 20 codes, so 22 files are at least two more than one per code. The bound
    // also catches a folder that is empty or half filled.
    EXPECT_GE(fixtures, 22u);
    // Every category the conversion knows has its fixture.
    for (const char* code : {"001", "002", "003", "004", "005", "006", "100", "101", "102", "103",
                             "104", "105", "106", "107", "108", "109", "110", "111", "112", "113"})
        EXPECT_TRUE(categories.contains(code)) << code;
}

TEST(OnePuxItemTest, TrashedItemsAreSkippedAndNonObjectsRefused) {
    // Either sign is enough: a state of trashed, in upper or lower case, or trashed set to the
    // JSON value true. The text "true" does not count, and neither does a state that is a number;
    // such items are converted.
    const struct {
        const char* item;
        bool skipped;
    } cases[] = {
        {R"({"state":"trashed"})", true},
        {R"({"state":"Trashed"})", true},
        {R"({"state":"TRASHED","trashed":false})", true},
        {R"({"trashed":true})", true},
        {R"({"state":"active","trashed":true})", true},
        {R"({"trashed":"true"})", false},
        {R"({"state":"active"})", false},
        {R"({"state":1})", false},
    };
    for (const auto& c : cases) {
        const auto result =
            convert_item(json(c.item), kFolder, kVaultIdentifier, 0, common::SystemClock().now());
        ASSERT_TRUE(result) << c.item;
        EXPECT_EQ(!result->has_value(), c.skipped) << c.item;
    }
    for (const char* item : {"3", R"("item")", "[]", "null"}) {
        const auto result =
            convert_item(json(item), kFolder, kVaultIdentifier, 0, common::SystemClock().now());
        ASSERT_FALSE(result) << item;
        EXPECT_EQ(result.error(), "item is not an object");
    }
}

TEST(OnePuxItemTest, ArchivedStateTagsAndCategoryDecideKindAndRawDetails) {
    const auto archived = converted(R"({"state":"ARCHIVED","categoryUuid":"001"})");
    EXPECT_EQ(archived.tags, std::vector<std::string>{"1Password/Archived"});

    // A known code picks the kind and adds no raw details. An unknown code, or none, gives a
    // secure note with the details kept as JSON text, and an unknown code that is a string also
    // becomes a tag. The whole code has to match: 0010 is unknown although it starts with 001.
    const struct {
        const char* item;
        ItemType kind;
        bool raw_details;
        std::vector<std::string> tags;
    } cases[] = {
        {R"({"categoryUuid":"001"})", ItemType::Login, false, {}},
        {R"({"categoryUUID":"110"})", ItemType::Server, false, {}},
        // The first spelling decides even when it holds no code.
        {R"({"categoryUuid":null,"categoryUUID":"001"})", ItemType::SecureNote, true, {}},
        {R"({"categoryUuid":"114"})", ItemType::SecureNote, true, {"1Password/Category/114"}},
        {R"({"categoryUuid":"0010"})", ItemType::SecureNote, true, {"1Password/Category/0010"}},
        {R"({"categoryUuid":1})", ItemType::SecureNote, true, {}},
        {R"({})", ItemType::SecureNote, true, {}},
    };
    for (const auto& c : cases) {
        const auto item = converted(c.item);
        EXPECT_EQ(item.item_type, c.kind) << c.item;
        EXPECT_EQ(item.tags, c.tags) << c.item;
        // The raw section is expected in last place. The check for an empty list has to come
        // first, because back() on an empty vector is undefined.
        const bool has_raw = !item.sections.empty() && item.sections.back().id == "1password-raw";
        EXPECT_EQ(has_raw, c.raw_details) << c.item;
    }
    // Raw details as they stand: a missing one is JSON null, a string stays a string.
    EXPECT_EQ(converted("{}").sections.at(0).fields.at(0).value.view(), "null");
    EXPECT_EQ(converted(R"({"details":"not json"})").sections.at(0).fields.at(0).value.view(),
              R"("not json")");
}

TEST(OnePuxItemTest, RawDetailsAreKeptUpToTheirLimit) {
    // Pretty text of {"k":"<pad>"} is 13 bytes more than the pad.
    const auto item_with_pad = [](std::size_t pad) {
        // The 13 bytes are two braces, two line breaks, two blanks of indent, three for "k" with
        // its quotes, a colon and a blank, and the two quotes around the pad.
        return R"({"categoryUuid":"115","details":{"k":")" + std::string(pad, 'x') + R"("}})";
    };
    const auto exact = converted(item_with_pad(kMaxRawDetailsBytes - 13));
    EXPECT_EQ(exact.sections.at(0).fields.at(0).value.size(), kMaxRawDetailsBytes);

    // One byte past the limit refuses the item as a whole instead of cutting its details short.
    // The call goes to convert_item because converted would report the refusal as a failure.
    const auto over = convert_item(json(item_with_pad(kMaxRawDetailsBytes - 12)), kFolder,
                                   kVaultIdentifier, 0, common::SystemClock().now());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), R"(unknown category "115" has raw details larger than 512 KiB)");
    // The code is quoted as a string literal, its quotes escaped.
    const auto odd = convert_item(json(R"({"categoryUuid":"a\"b","details":{"k":")" +
                                       std::string(kMaxRawDetailsBytes, 'x') + R"("}})"),
                                  kFolder, kVaultIdentifier, 0, common::SystemClock().now());
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), R"(unknown category "a\"b" has raw details larger than 512 KiB)");
}

TEST(OnePuxItemTest, FavouriteNeedsAPositiveSixtyFourBitInteger) {
    // The value must be an integer in the JSON itself, so 1.0, the text "1" and true do not count.
    // 9223372036854775807 is the largest signed 64-bit value; the next one up is positive but out
    // of range.
    const struct {
        const char* fav;
        bool favourite;
    } cases[] = {
        {"1", true},     {"9223372036854775807", true},
        {"0", false},    {"-1", false},
        {"1.0", false},  {R"("1")", false},
        {"true", false}, {"9223372036854775808", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            converted(std::string(R"({"categoryUuid":"001","favIndex":)") + c.fav + "}").favorite,
            c.favourite)
            << c.fav;
    }
}

TEST(OnePuxItemTest, TimestampsReadSecondsMillisecondsAndRfc3339) {
    // Whole numbers below 100000000000 are seconds, and from there on milliseconds: 100000000000
    // becomes 100000000 seconds, in March 1973, while one less is still read as seconds and lands
    // in the year 5138. RFC 3339 text is moved to UTC, so 03:04:05+02:00 comes out as 01:04:05Z,
    // and it keeps its fraction.
    const struct {
        const char* value;
        std::optional<std::string> time;
    } cases[] = {
        {"1700000000", "2023-11-14T22:13:20Z"},
        {"1700000000000", "2023-11-14T22:13:20Z"},
        {"1700000000999", "2023-11-14T22:13:20Z"},  // milliseconds truncated
        {R"("1700000000")", "2023-11-14T22:13:20Z"},
        {R"("+1700000000")", "2023-11-14T22:13:20Z"},
        {"-1", "1969-12-31T23:59:59Z"},
        {"99999999999", "5138-11-16T09:46:39Z"},  // the last count read as seconds
        {"100000000000", "1973-03-03T09:46:40Z"},
        {R"("2024-05-01T03:04:05+02:00")", "2024-05-01T01:04:05Z"},
        {R"("2024-05-01T03:04:05.250Z")", "2024-05-01T03:04:05.250Z"},
        {"9223372036854775807", std::nullopt},  // past the year 9999
        {"9223372036854775808", std::nullopt},
        {"1.7e9", std::nullopt},
        {R"("-")", std::nullopt},
        {R"("yesterday")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1700000000]", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json value = json(c.value);
        const auto time = timestamp(&value);
        EXPECT_EQ(time ? std::optional(common::format_rfc3339_z(*time)) : std::nullopt, c.time)
            << c.value;
    }
    EXPECT_EQ(timestamp(nullptr), std::nullopt);

    // A time that cannot be read leaves the import's own time.
    const auto before = common::SystemClock().now();
    // The two times fall back separately. The clock is read inside converted, after before was
    // taken, so created_at can be checked against a lower bound but not for an exact value.
    const auto item = converted(R"({"createdAt":"soon","updatedAt":1700000000})");
    EXPECT_GE(item.created_at, before);
    EXPECT_EQ(common::format_rfc3339_z(item.updated_at), "2023-11-14T22:13:20Z");
}

struct LoginCase {
    const char* field;
    std::optional<std::tuple<std::string, FieldType>> out;  // label and kind
};

TEST(OnePuxItemTest, LoginFieldsTakeReadableLabelsAndKindsFromTheirForm) {
    // Labels are split before capital letters, which is why USERNAME comes out as single letters;
    // underscores and hyphens become blanks and the first letter is raised, also beyond ASCII,
    // where a leading ß becomes SS. A form type of E makes a username an e-mail field, but T does
    // not take the Password kind from a password. Without a name, values such as on, false or 1
    // are dropped as switch states, even with blanks or a capital, unless the type is one like P
    // or TEL.
    const LoginCase cases[] = {
        {R"({"value":"a@b.c","designation":"username"})", std::tuple{"Username", FieldType::Email}},
        {R"({"value":"alice","designation":"USERNAME"})",
         std::tuple{"U S E R N A M E", FieldType::Text}},
        {R"({"value":"a@b.c","designation":"UserName"})",
         std::tuple{"User Name", FieldType::Email}},
        {R"({"value":"pw","designation":"Password"})", std::tuple{"Password", FieldType::Password}},
        {R"({"value":"x","name":"loginEmail","fieldType":"T"})",
         std::tuple{"Login Email", FieldType::Text}},
        {R"({"value":"x","name":"first_name"})", std::tuple{"First name", FieldType::Text}},
        {R"({"value":"x","id":"zip-code"})", std::tuple{"Zip code", FieldType::Text}},
        // An empty name still decides: the field counts as unnamed.
        {R"({"value":"x","name":"","id":"zip-code"})",
         std::tuple{"Login Field 3", FieldType::Text}},
        {R"({"value":"x","name":"ßtraßeÄrger"})", std::tuple{"SStraße Ärger", FieldType::Text}},
        {R"({"value":"x","name":"émail"})", std::tuple{"Émail", FieldType::Text}},
        // The form's field type wins over the designation.
        {R"({"value":"alice","designation":"username","fieldType":"E"})",
         std::tuple{"Username", FieldType::Email}},
        {R"({"value":"x","designation":"password","fieldType":"T"})",
         std::tuple{"Password", FieldType::Password}},
        {R"({"value":"x","name":"n","fieldType":"TEL"})", std::tuple{"N", FieldType::Phone}},
        {R"({"value":"x","name":"n","fieldType":"A"})", std::tuple{"N", FieldType::Note}},
        {R"({"value":"x","name":"n","fieldType":"U"})", std::tuple{"N", FieldType::Url}},
        {R"({"value":"x","name":"n","type":"P"})", std::tuple{"N", FieldType::Password}},
        // Unnamed: a switch state is dropped unless the form says what the field is.
        {R"({"value":"x","fieldType":"C"})", std::tuple{"Login Field 3", FieldType::Text}},
        {R"({"value":" On ","fieldType":"C"})", std::nullopt},
        {R"({"value":"false"})", std::nullopt},
        {R"({"value":"1","fieldType":"R"})", std::nullopt},
        {R"({"value":"on","fieldType":"P"})", std::tuple{"Login Field 3", FieldType::Password}},
        {R"({"value":"yes","fieldType":"TEL"})", std::tuple{"Login Field 3", FieldType::Phone}},
        // No value, no field.
        {R"({"value":"","designation":"username"})", std::nullopt},
        {R"({"designation":"username"})", std::nullopt},
        {R"({"value":12,"name":"pin"})", std::tuple{"Pin", FieldType::Text}},
    };
    for (const auto& c : cases) {
        // The field is the third element, after two that give nothing.
        const auto item =
            converted(std::string(R"({"categoryUuid":"001","details":{"loginFields":[)"
                                  R"("x",{"value":""},)") +
                      c.field + "]}}");
        if (!c.out) {
            EXPECT_TRUE(item.sections.empty()) << c.field;
            continue;
        }
        ASSERT_EQ(item.sections.size(), 1u) << c.field;
        ASSERT_EQ(item.sections[0].fields.size(), 1u) << c.field;
        const auto& field = item.sections[0].fields[0];
        // The id counts from zero over the raw array, including the two unusable elements, while
        // the made-up label Login Field 3 counts from one.
        EXPECT_EQ(field.id, "login-2") << c.field;
        EXPECT_EQ(field.label, std::get<0>(*c.out)) << c.field;
        EXPECT_EQ(field.field_type, std::get<1>(*c.out)) << c.field;
        EXPECT_EQ(field.hidden, field.field_type == FieldType::Password) << c.field;
    }
}

TEST(OnePuxItemTest, WebsitesKeepTheirCandidatePositionsAndDropRepeats) {
    const auto ids_labels = [](const vault::VaultItem& item) {
        std::vector<std::string> out;
        for (const auto& f : item.sections.at(0).fields)
            out.push_back(f.id + " " + f.label + " " + std::string(f.value.view()));
        return out;
    };
    EXPECT_EQ(ids_labels(converted(
                  R"({"categoryUuid":"001","overview":{"url":"https://a","urls":["https://a"]}})")),
              std::vector<std::string>{"url-0 Website https://a"});
    // The entry without an address and the bare 7 are no candidates. The others are numbered from
    // zero: b is 0, c is 1, the empty address uses up 2 without giving a field, d is 3, and the
    // second b is dropped. Labels count places in the urls array from one instead, so c is Website
    // 4. Its blank label still shuts out the name, while a null label lets the name Dee through.
    EXPECT_EQ(ids_labels(converted(R"({"categoryUuid":"001","overview":{"urls":[
            {"label":"no address"}, 7, {"href":"https://b","name":"Bee"},
            {"url":"https://c","label":" ","name":"ignored"}, {"url":"","label":"empty"},
            {"url":"https://d","label":null,"name":"Dee"}, "https://b"]}})")),
              (std::vector<std::string>{"url-0 Bee https://b", "url-1 Website 4 https://c",
                                        "url-3 Dee https://d"}));
}

TEST(OnePuxItemTest, RepeatedFieldsAreDroppedAcrossSectionsAndEmptiedSectionsGo) {
    // The password of the details becomes a concealed field labelled Password in the primary
    // section. The field of A has the same label, kind and value, so it goes, and A with it.
    const auto item = converted(R"({"categoryUuid":"001","details":{
        "password":"pw",
        "sections":[
          {"title":"A","fields":[{"title":"Password","value":{"concealed":"pw"}}]},
          {"title":"B","fields":[{"title":"Password","value":"pw"},
                                 {"title":"Other","value":{"concealed":"pw"}}]}]}})");
    ASSERT_EQ(item.sections.size(), 2u);
    EXPECT_EQ(item.sections[0].id, "1password-primary");
    // B keeps the number of its place in the export, counted from zero, so ids do not shift when
    // an earlier section empties.
    EXPECT_EQ(item.sections[1].id, "1password-section-1");
    ASSERT_EQ(item.sections[1].fields.size(), 2u);
    EXPECT_EQ(item.sections[1].fields[0].field_type, FieldType::Text);  // another kind stays
    EXPECT_EQ(item.sections[1].fields[1].label, "Other");               // another label stays
}

TEST(OnePuxItemTest, NamesNotesAndOverviewAndDetailsGivenAsText) {
    // Blanks around a title are kept, yet a title of nothing but white space counts as missing.
    EXPECT_EQ(converted(R"({"overview":{"title":" Bank "}})").name.view(), " Bank ");
    EXPECT_EQ(converted(R"({"overview":{"title":42}})").name.view(), "42");
    EXPECT_EQ(converted(R"({"overview":{"title":"\t"}})").name.view(), "Untitled");
    // An overview given as a string is parsed as JSON once more. A text that is not JSON, or holds
    // no object, leaves the item untitled but does not refuse it.
    EXPECT_EQ(converted(R"({"overview":"{\"title\":\"From text\"}"})").name.view(), "From text");
    EXPECT_EQ(converted(R"({"overview":"not json"})").name.view(), "Untitled");
    EXPECT_EQ(converted(R"({"overview":"[1]"})").name.view(), "Untitled");
    EXPECT_EQ(
        converted(R"({"categoryUuid":"001","details":"{\"notesPlain\":\"n\"}"})").notes.view(),
        "n");
    EXPECT_EQ(converted(R"({"categoryUuid":"001","details":{"notes":"old"}})").notes.view(), "old");
    EXPECT_EQ(converted(R"({"categoryUuid":"001","details":{"notesPlain":"a","notes":"b"}})")
                  .notes.view(),
              "a");
}

TEST(OnePuxItemTest, ItemIdsAreStableAndFollowTheSourceId) {
    const char* with_uuid = R"({"uuid":"abc","overview":{"title":"One"},"categoryUuid":"001"})";
    const char* renamed = R"({"uuid":" abc ","overview":{"title":"Two"},"categoryUuid":"001"})";
    EXPECT_EQ(converted(with_uuid).id, converted(with_uuid).id);
    // Another title, another position and blanks around the uuid leave the id as it is, so a
    // renamed or moved item keeps its id.
    EXPECT_EQ(converted(with_uuid).id, converted(renamed, 5).id);
    EXPECT_EQ(converted(with_uuid).id, stable_source_uuid("item", "abc"));
    EXPECT_EQ(converted(R"({"id":"abc"})").id, stable_source_uuid("item", "abc"));

    // Without a source id the name, creation text and position make the id.
    const char* plain = R"({"overview":{"title":"One"},"createdAt":5})";
    EXPECT_EQ(converted(plain).id, converted(plain).id);
    // From here on one part changes at a time: the title, the creation value, the position and
    // last the vault identifier.
    EXPECT_NE(converted(plain).id, converted(R"({"overview":{"title":"Two"},"createdAt":5})").id);
    EXPECT_NE(converted(plain).id, converted(R"({"overview":{"title":"One"},"createdAt":6})").id);
    EXPECT_NE(converted(plain).id, converted(plain, 1).id);
    EXPECT_NE(convert_item(json(plain), kFolder, "other vault", 0, common::SystemClock().now())
                  .value()
                  ->id,
              converted(plain).id);
}

TEST(OnePuxItemTest, TagsComeFromStringsArraysAndNamedObjects) {
    std::vector<std::string> tags = {"first"};
    // Tags are appended behind what the list already holds, repeats included. The e sits two
    // arrays deep and is still found. A name that is a string decides even when empty, so the
    // title c is lost, whereas a name that is an array is passed over and the title f counts.
    collect_tags(json(R"(["a","a"," ",{"name":"b"},{"name":"","title":"c"},{"title":"d"},
                         [["e"]],{"name":["x"],"title":"f"},3,null])"),
                 tags);
    EXPECT_EQ(tags, (std::vector<std::string>{"first", "a", "a", "b", "d", "e", "f"}));
    deduplicate_strings(tags);
    EXPECT_EQ(tags, (std::vector<std::string>{"first", "a", "b", "d", "e", "f"}));
    const auto item = converted(R"({"overview":{"tags":["a","a"," ",{"name":"b"}]},
                                   "categoryUuid":"001"})");
    EXPECT_EQ(item.tags, (std::vector<std::string>{"a", "b"}));
}

}  // namespace onepassword_pux_item_test
}  // namespace
}  // namespace corvane::core::import::onepassword_pux
