// Records and enumerations described by field tables.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::common::json {
namespace {
namespace record_test {

enum class Shade { Red, DarkBlue };
constexpr std::array<std::string_view, 2> kShadeNames = {"red", "dark_blue"};
// The std::type_identity parameter carries the type without needing a Shade value, and lets a
// caller find this function by argument-dependent lookup in the namespace of Shade. Names are
// matched to enumerators by position, so index 1 is DarkBlue.
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<Shade>) {
    return kShadeNames;
}

// Serves both as the element of a list inside Sample and as a record without secrets, which may
// use the plain write() and to_value(). The one-byte weight gives the tests a range that ends at
// 255.
struct Part {
    std::string label;
    std::uint8_t weight = 0;
    bool operator==(const Part&) const = default;
};
constexpr auto json_record(std::type_identity<Part>) {
    return record<Part>("Part", required("label", &Part::label), required("weight", &Part::weight));
}

// Mixes a secret, an optional, an enumeration and a list of records. The initializer of version
// matters: 7 is what a reader leaves there when the optional key is absent.
struct Sample {
    std::uint32_t count = 0;
    SecretString secret;
    std::optional<Uuid> ref;
    Shade shade = Shade::Red;
    std::vector<Part> parts;
    std::uint32_t version = 7;
    bool operator==(const Sample&) const = default;
};
// The order of this table shows in three places: the keys of written text, the slots of the
// positional array form, and which missing field is reported first. Moving an entry changes
// expected strings throughout the tests.
constexpr auto json_record(std::type_identity<Sample>) {
    return record<Sample>("Sample", required("count", &Sample::count),
                          required("secret", &Sample::secret), optional("ref", &Sample::ref),
                          required("shade", &Sample::shade), required("parts", &Sample::parts),
                          optional("version", &Sample::version));
}

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The two error strings are separate because the paths can differ: text with a repeated key is
// refused, but its generic value has already dropped one of the two and converts.
struct Case {
    const char* name;
    std::string text;
    std::string text_error;   // empty: reads
    std::string value_error;  // the same input as a generic value; "-" when the text does not parse
};

// Columns point at where the reader stood when it could tell. A missing field is known only at the
// closing brace, so the 12-byte {"parts":[]} reports column 12. A repeated key is reported at the
// colon after its second occurrence, column 32 in the "count" case. A positional array may leave
// out the trailing optional version, so five elements read, while four lack the required parts and
// seven are too many; both counts are reported at the closing bracket.
const Case kCases[] = {
    {"declared order",
     R"({"count":1,"secret":"s","ref":null,"shade":"red","parts":[],"version":2})", "", ""},
    {"any order, optional absent", R"({"parts":[],"shade":"dark_blue","secret":"s","count":1})", "",
     ""},
    {"unknown keys skipped whatever they hold",
     R"({"x":{"y":[1,{"z":null}]},"count":1,"secret":"s","shade":"red","parts":[],"X":"\u00e9"})",
     "", ""},
    {"key matched after unescaping", R"({"co\u0075nt":1,"secret":"s","shade":"red","parts":[]})",
     "", ""},
    {"key matched case-sensitively", R"({"Count":1,"secret":"s","shade":"red","parts":[]})",
     "missing field `count` at line 1 column 49", "missing field `count`"},
    {"duplicate at second occurrence",
     R"({"count":1,"secret":"s","count":1,"shade":"red","parts":[]})",
     "duplicate field `count` at line 1 column 32", ""},
    {"duplicate optional",
     R"({"version":1,"version":1,"count":1,"secret":"s","shade":"red","parts":[]})",
     "duplicate field `version` at line 1 column 23", ""},
    {"first missing in declared order", R"({"parts":[]})",
     "missing field `count` at line 1 column 12", "missing field `count`"},
    {"later missing", R"({"count":1,"parts":[],"shade":"red"})",
     "missing field `secret` at line 1 column 36", "missing field `secret`"},
    {"positional full", R"([1,"s",null,"red",[],9])", "", ""},
    {"positional without optional tail", R"([1,"s",null,"red",[]])", "", ""},
    {"positional too short", R"([1,"s",null,"red"])",
     "invalid length 4, expected struct Sample with 6 elements at line 1 column 18",
     "invalid length 4, expected struct Sample with 6 elements"},
    {"positional too long", R"([1,"s",null,"red",[],9,[1]])",
     "invalid length 7, expected struct Sample with 6 elements at line 1 column 27",
     "invalid length 7, expected struct Sample with 6 elements"},
    {"nested positional record",
     R"({"count":1,"secret":"s","shade":"red","parts":[["a",1],{"weight":2,"label":"b"}]})", "",
     ""},
    {"nested record too short", R"({"count":1,"secret":"s","shade":"red","parts":[["a"]]})",
     "invalid length 1, expected struct Part with 2 elements at line 1 column 52",
     "invalid length 1, expected struct Part with 2 elements"},
    {"not a record", R"("text")", "invalid type: string, expected struct Sample at line 1 column 6",
     "invalid type: string, expected struct Sample"},
    {"null record", "null", "invalid type: null, expected struct Sample at line 1 column 4",
     "invalid type: null, expected struct Sample"},
    {"string where integer expected", R"({"count":"1"})",
     "invalid type: string, expected u32 at line 1 column 12",
     "invalid type: string, expected u32"},
    {"float where integer expected", R"({"count":1.0})",
     "invalid type: floating point, expected u32 at line 1 column 12",
     "invalid type: floating point, expected u32"},
    {"negative integer", R"({"count":-1})",
     "invalid value: integer out of range, expected u32 at line 1 column 11",
     "invalid value: integer out of range, expected u32"},
    {"integer above u32", R"({"count":4294967296})",
     "invalid value: integer out of range, expected u32 at line 1 column 19",
     "invalid value: integer out of range, expected u32"},
    {"largest u32", R"({"count":4294967295,"secret":"s","shade":"red","parts":[]})", "", ""},
    {"u8 above range", R"({"count":1,"secret":"s","shade":"red","parts":[["a",256]]})",
     "invalid value: integer out of range, expected u8 at line 1 column 55",
     "invalid value: integer out of range, expected u8"},
    {"null where string expected", R"({"count":1,"secret":null})",
     "invalid type: null, expected a string at line 1 column 24",
     "invalid type: null, expected a string"},
    {"object where sequence expected", R"({"count":1,"secret":"s","shade":"red","parts":{}})",
     "invalid type: object, expected a sequence at line 1 column 47",
     "invalid type: object, expected a sequence"},
    {"bad uuid", R"({"count":1,"secret":"s","ref":"","shade":"red","parts":[]})",
     "invalid length: expected length 32 for simple format, found 0 at line 1 column 32",
     "invalid length: expected length 32 for simple format, found 0"},
    {"uuid of wrong type", R"({"count":1,"secret":"s","ref":7,"shade":"red","parts":[]})",
     "invalid type: integer, expected a formatted UUID string at line 1 column 31",
     "invalid type: integer, expected a formatted UUID string"},
    {"unknown variant", R"({"count":1,"secret":"s","shade":"Red","parts":[]})",
     "unknown variant `Red`, expected one of `red`, `dark_blue` at line 1 column 37",
     "unknown variant `Red`, expected one of `red`, `dark_blue`"},
    {"variant as single-key object",
     R"({"count":1,"secret":"s","shade":{"dark_blue":null},"parts":[]})", "", ""},
    {"variant object with a value", R"({"count":1,"secret":"s","shade":{"red":1},"parts":[]})",
     "invalid type: integer, expected unit at line 1 column 40",
     "invalid type: integer, expected unit"},
    {"variant empty object", R"({"count":1,"secret":"s","shade":{},"parts":[]})",
     "expected value at line 1 column 34", "invalid value: map, expected map with a single key"},
    {"variant object with two members",
     R"({"count":1,"secret":"s","shade":{"red":null,"dark_blue":null},"parts":[]})",
     "expected value at line 1 column 44", "invalid value: map, expected map with a single key"},
    {"variant as number", R"({"count":1,"secret":"s","shade":0,"parts":[]})",
     "expected value at line 1 column 33", "invalid type: integer, expected string or map"},
    {"variant as array", R"({"count":1,"secret":"s","shade":["red"],"parts":[]})",
     "expected value at line 1 column 33", "invalid type: array, expected string or map"},
    {"syntax error inside a skipped value", R"({"x":[1,,2],"count":1})",
     "expected value at line 1 column 9", "-"},
    {"trailing content after record", R"({"count":1,"secret":"s","shade":"red","parts":[]} [])",
     "trailing characters at line 1 column 51", "-"},
};

// Takes each text along three paths: directly into Sample, through the plain tree and through the
// wiping tree. The generic results must also equal the direct one, so a rule changed in only one
// path is caught here.
TEST(Record, ReadsTextAndGenericValuesByTheSameRules) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto from_text = read<Sample>(c.text);
        // The success branch uses EXPECT and not ASSERT, so the generic checks below still run
        // when the direct read fails.
        if (c.text_error.empty()) {
            EXPECT_TRUE(from_text.has_value()) << from_text.error().to_string();
        } else {
            ASSERT_FALSE(from_text.has_value());
            EXPECT_EQ(from_text.error().to_string(), c.text_error);
        }
        // The marker stands for text that is not valid JSON as a whole, for which there is no tree
        // to convert.
        if (c.value_error == "-") continue;
        auto value = parse(c.text);
        ASSERT_TRUE(value) << value.error().to_string();
        auto secret_value = parse_secret(c.text);
        ASSERT_TRUE(secret_value) << secret_value.error().to_string();
        // Both trees go through the same checks, so the expected message cannot depend on which
        // kind of tree held the input.
        for (const auto& from_generic :
             {from_value<Sample>(*value), from_value<Sample>(*secret_value)}) {
            if (c.value_error.empty()) {
                ASSERT_TRUE(from_generic.has_value()) << from_generic.error().to_string();
                // False for the repeated-key rows, where the text was refused but the generic
                // value converts; there is then no direct result to compare with, and
                // dereferencing it would be invalid.
                if (from_text) {
                    EXPECT_EQ(*from_generic, *from_text);
                }
            } else {
                ASSERT_FALSE(from_generic.has_value());
                // A tree does not remember where its parts stood in the text, so an error from it
                // must not claim a position.
                EXPECT_FALSE(from_generic.error().has_position());
                EXPECT_EQ(from_generic.error().to_string(), c.value_error);
            }
        }
    }
}

struct Strict {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool operator==(const Strict&) const = default;
};
// Differs from record() in that a key outside the table is an error instead of being skipped. The
// positional form still works, as [1,2] shows.
constexpr auto json_record(std::type_identity<Strict>) {
    return strict_record<Strict>("Strict", required("line", &Strict::line),
                                 required("column", &Strict::column));
}

// The refused texts cover an unknown key, a repeated key and a missing one. The repeated key is a
// matter of the text alone, so its row is left out of the generic check.
TEST(Record, AStrictRecordRefusesKeysItDoesNotName) {
    const struct {
        std::string_view text;
        bool reads;
    } cases[] = {
        {R"({"line":1,"column":2})", true},
        {R"({"column":2,"line":1})", true},
        {R"([1,2])", true},
        {R"({"line":1,"column":2,"message":"free text"})", false},
        {R"({"line":1,"column":2,"line":3})", false},
        {R"({"line":1})", false},
    };
    for (const auto& c : cases) {
        auto from_text = read<Strict>(c.text);
        EXPECT_EQ(from_text.has_value(), c.reads) << c.text;
        auto value = parse(c.text);
        ASSERT_TRUE(value);
        // A generic value keeps one of a repeated key, so only the unknown key counts there.
        if (c.text.find("\"line\":3") == std::string_view::npos) {
            EXPECT_EQ(from_value<Strict>(*value).has_value(), c.reads) << c.text;
        }
    }
    // The message lists the permitted keys in table order, and column 31 is the colon after
    // "message", the point where the key has been read.
    EXPECT_EQ(read<Strict>(R"({"line":1,"column":2,"message":"x"})").error().to_string(),
              "unknown field `message`, expected one of `line`, `column` at line 1 column 31");
}

// The object names its keys in a different order from the table, while the array must follow the
// table exactly; both must give the same Sample. The array has five elements, so version keeps its
// 7 there too.
TEST(Record, OptionalMembersKeepTheirDefaultsAndPositionalValuesLandInOrder) {
    auto object = read<Sample>(
        std::string(R"({"parts":[["p",3]],"shade":"dark_blue","secret":"pw","count":5})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->version, 7u);
    EXPECT_FALSE(object->ref.has_value());
    auto positional = read<Sample>(std::string(R"([5,"pw",null,"dark_blue",[["p",3]]])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, *object);
    EXPECT_EQ(positional->parts, (std::vector<Part>{{"p", 3}}));
}

TEST(Record, WritesKeysInDeclaredOrderAndConvertsToSortedValue) {
    // The values are picked to strain the writer: a quote inside the secret that must be escaped,
    // a weight at the top of its range, and an enumerator that is not the first.
    Sample sample;
    sample.count = 3;
    sample.secret = "p\"w";
    sample.ref = Uuid::parse(kId).value();
    sample.shade = Shade::DarkBlue;
    sample.parts = {{"a", 1}, {"b", 255}};
    // The record holds a secret: its text and generic value come only in wiping form.
    const SecretString text = write_secret(sample);
    // Direct writing follows the field table, so secret comes second. The text of the generic
    // value further down has its keys sorted, which moves parts and ref ahead of secret.
    EXPECT_EQ(
        text.view(),
        std::string(R"({"count":3,"secret":"p\"w","ref":")") + kId +
            R"(","shade":"dark_blue","parts":[{"label":"a","weight":1},{"label":"b","weight":255}],"version":7})");
    const SecretValue value = to_secret_value(sample);
    EXPECT_EQ(
        write_secret(value).view(),
        std::string(
            R"({"count":3,"parts":[{"label":"a","weight":1},{"label":"b","weight":255}],"ref":")") +
            kId + R"(","secret":"p\"w","shade":"dark_blue","version":7})");
    // Reading back from both forms shows that neither the key order nor the escaped quote affects
    // the result.
    auto back = read<Sample>(text.view());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample);
    auto back_from_value = from_value<Sample>(value);
    ASSERT_TRUE(back_from_value);
    EXPECT_EQ(*back_from_value, sample);
    // A record without secrets converts into either tree, to the same content.
    const Part part{"x", 2};
    // Part holds no secret, so to_value() accepts it. Converting that plain tree to the wiping one
    // must give the same content as going there directly.
    EXPECT_EQ(to_secret(to_value(part)), to_secret_value(part));
    EXPECT_EQ(from_value<Part>(to_secret_value(part)).value(), part);
}

// Indentation is two spaces per level, and an empty list stays "[]" with no line break inside. The
// byte vector must come out as numbers, not as characters.
TEST(Record, PrettyWriting) {
    Part part{"x", 2};
    EXPECT_EQ(write(part, Writer::Style::Pretty), "{\n  \"label\": \"x\",\n  \"weight\": 2\n}");
    EXPECT_EQ(write(std::vector<std::uint8_t>{}, Writer::Style::Pretty), "[]");
    EXPECT_EQ(write(std::vector<std::uint8_t>{1, 2}, Writer::Style::Pretty), "[\n  1,\n  2\n]");
}

// Each text puts a recognisable word where it causes or accompanies a failure: in place of an
// integer, a UUID and a nested record, in the first positional slot, and in a string broken by a
// control character. The message is then searched for that word, so a reader that echoed its input
// here would fail.
TEST(Record, ErrorsNeverQuoteStringContent) {
    const std::string secret = "hunter2-secret";
    const std::string texts[] = {
        R"({"count":")" + secret + R"("})",
        R"({"count":1,"secret":"s","ref":")" + secret + R"("})",
        R"({"count":1,"secret":"s","shade":"red","parts":[")" + secret + R"("]})",
        R"([")" + secret + R"("])",
        R"({"count":1,"secret":")" + secret + "\x01\"}",
    };
    for (const auto& text : texts) {
        auto read_text = read<Sample>(text);
        ASSERT_FALSE(read_text);
        EXPECT_EQ(read_text.error().message.find(secret), std::string::npos)
            << read_text.error().message;
        // The text with the raw control character does not parse, so it has no generic value and
        // only its direct read is checked.
        if (auto value = parse(text)) {
            auto read_generic = from_value<Sample>(*value);
            ASSERT_FALSE(read_generic);
            EXPECT_EQ(read_generic.error().message.find(secret), std::string::npos)
                << read_generic.error().message;
        }
    }
}

// The boundary is tested from both sides: 1 + 126 = 127 levels read, and 1 + 127 = 128 exceed the
// limit. The deep value sits under the unknown key "x", which shows that skipped content is
// counted as well.
TEST(Record, DepthLimitCountsTheRecordItself) {
    // The record is level 1, so a skipped member may open 126 more levels.
    auto with_depth = [](std::size_t levels) {
        // The parentheses matter: they select the constructor that repeats a character, whereas
        // braces would build a string from the listed characters.
        std::string deep(levels, '[');
        deep += std::string(levels, ']');
        return R"({"count":1,"secret":"s","shade":"red","parts":[],"x":)" + deep + "}";
    };
    EXPECT_TRUE(read<Sample>(with_depth(126)));
    auto too_deep = read<Sample>(with_depth(127));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(Record, AValueOutsideTheEnumerationIsWrittenAsTheEmptyNameThatNoReaderTakes) {
    // The table has two names, at indexes 0 and 1, so 2 is the first value past its end. The
    // enumeration has int as its underlying type, which makes this cast and the one of -1 well
    // defined.
    const auto outside = static_cast<Shade>(2);
    EXPECT_EQ(write(outside), R"("")");
    EXPECT_EQ(dump(to_value(outside)), R"("")");
    // The empty name is in no table entry, so the reader refuses it as an unknown variant and the
    // bad value does not turn into a valid Shade on the way back.
    auto back = read<Shade>(write(outside));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message, "unknown variant ``, expected one of `red`, `dark_blue`");
    EXPECT_EQ(write(static_cast<Shade>(-1)), R"("")");
}

// A sub-record that its parent flattens; alone it is an ordinary record.
struct Hints {
    std::optional<std::string> hint;
    std::uint32_t level = 0;
    bool operator==(const Hints&) const = default;
};
// With omitted(), an empty hint leaves its key out when writing, while reading accepts the key as
// absent or null.
constexpr auto json_record(std::type_identity<Hints>) {
    return record<Hints>("Hints", omitted("hint", &Hints::hint), required("level", &Hints::level));
}

// Puts the three ways of handling an optional part side by side: a member left out when empty, one
// written as null, and a sub-record whose keys are merged into this object.
struct Sealed {
    Uuid id;
    std::optional<std::vector<std::uint8_t>> wrapped_key;
    std::optional<std::string> note;  // optional, not omitted: none is written as null
    Hints hints;
    bool operator==(const Sealed&) const = default;
};
// The keys of Hints appear in the parent object at the place of the flattened entry, here last.
// They must not clash with the parent's own keys, and a record with a flattened member has no
// positional array form.
constexpr auto json_record(std::type_identity<Sealed>) {
    return record<Sealed>("Sealed", required("id", &Sealed::id),
                          omitted("wrapped_key", &Sealed::wrapped_key),
                          optional("note", &Sealed::note), flattened(&Sealed::hints));
}

TEST(Record, OmittedAndFlattenedMembersRoundTrip) {
    const Uuid id = Uuid::parse(kId).value();
    const std::string quoted_id = std::string("\"") + kId + "\"";
    // The rows separate "no value" from "empty value": std::nullopt leaves wrapped_key out, but an
    // empty vector is written as [] and must read back as a present, empty vector. The same goes
    // for hint and note with the empty string.
    const struct {
        const char* name;
        Sealed value;
        std::string written;
        std::string converted;  // written from the generic value: keys sorted
    } cases[] = {
        {"every member holds a value",
         {id, std::vector<std::uint8_t>{0, 127, 255}, "n", Hints{"h", 2}},
         R"({"id":)" + quoted_id + R"(,"wrapped_key":[0,127,255],"note":"n","hint":"h","level":2})",
         R"({"hint":"h","id":)" + quoted_id +
             R"(,"level":2,"note":"n","wrapped_key":[0,127,255]})"},
        {"none: omitted members left out, the optional one null",
         {id, std::nullopt, std::nullopt, Hints{std::nullopt, 0}},
         R"({"id":)" + quoted_id + R"(,"note":null,"level":0})",
         R"({"id":)" + quoted_id + R"(,"level":0,"note":null})"},
        {"an empty value is still a value",
         {id, std::vector<std::uint8_t>{}, "", Hints{"", 1}},
         R"({"id":)" + quoted_id + R"(,"wrapped_key":[],"note":"","hint":"","level":1})",
         R"({"hint":"","id":)" + quoted_id + R"(,"level":1,"note":"","wrapped_key":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.value), c.written);
        // Sorting treats the merged keys like the others, so "hint" comes before "id" even though
        // the direct text writes it near the end.
        EXPECT_EQ(dump(to_value(c.value)), c.converted);
        auto back = read<Sealed>(c.written);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, c.value);
        // Converting back must gather hint and level from the parent's keys into the sub-record
        // again, whatever their place in the sorted tree.
        auto back_from_value = from_value<Sealed>(to_value(c.value));
        ASSERT_TRUE(back_from_value) << back_from_value.error().to_string();
        EXPECT_EQ(*back_from_value, c.value);
    }
}

TEST(Record, OmittedAndFlattenedMembersRead) {
    const std::string id = std::string("\"") + kId + "\"";
    // The opening {"id": takes 6 columns and the quoted UUID 38, so whatever follows starts at
    // column 45. In the [256] row the comma, key and colon end at column 59, the bracket is 60,
    // and the number ends at 63, the reported column. Nesting the members under "hints" fails
    // because that key is unknown and skipped, which leaves level missing.
    const struct {
        const char* name;
        std::string text;
        std::string text_error;   // empty: reads
        std::string value_error;  // the same input as a generic value
    } cases[] = {
        {"omitted members absent", R"({"id":)" + id + R"(,"level":3})", "", ""},
        {"omitted members null", R"({"id":)" + id + R"(,"wrapped_key":null,"hint":null,"level":3})",
         "", ""},
        {"flattened members first, any order",
         R"({"level":3,"hint":"h","note":null,"id":)" + id + "}", "", ""},
        {"omitted member of the wrong form",
         R"({"id":)" + id + R"(,"wrapped_key":"AAE=","level":3})",
         "invalid type: string, expected a sequence at line 1 column 65",
         "invalid type: string, expected a sequence"},
        {"byte out of range", R"({"id":)" + id + R"(,"wrapped_key":[256],"level":3})",
         "invalid value: integer out of range, expected u8 at line 1 column 63",
         "invalid value: integer out of range, expected u8"},
        {"flattened required member missing", R"({"id":)" + id + R"(,"hint":"h"})",
         "missing field `level` at line 1 column 56", "missing field `level`"},
        {"flattened member given twice", R"({"id":)" + id + R"(,"level":1,"level":2})",
         "duplicate field `level` at line 1 column 63", ""},
        {"sub-record nested instead of flattened", R"({"id":)" + id + R"(,"hints":{"level":1}})",
         "missing field `level` at line 1 column 65", "missing field `level`"},
        {"no positional form", R"([")" + std::string(kId) + R"(",null,null,null,1])",
         "invalid type: array, expected struct Sealed at line 1 column 1",
         "invalid type: array, expected struct Sealed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from_text = read<Sealed>(c.text);
        auto from_generic = from_value<Sealed>(parse(c.text).value());
        // The checks here are shared by the rows that read, so each of those has to give level 3
        // and no wrapped_key; a new row with other values would need checks of its own.
        if (c.text_error.empty()) {
            ASSERT_TRUE(from_text) << from_text.error().to_string();
            EXPECT_EQ(from_text->hints.level, 3u);
            EXPECT_FALSE(from_text->wrapped_key);
            ASSERT_TRUE(from_generic) << from_generic.error().to_string();
            EXPECT_EQ(*from_generic, *from_text);
            continue;
        }
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_text.error().to_string(), c.text_error);
        // An empty value_error in a failing row only skips the generic check. It applies to the
        // repeated "level", where the tree has kept a single one.
        if (c.value_error.empty()) continue;
        ASSERT_FALSE(from_generic);
        EXPECT_EQ(from_generic.error().to_string(), c.value_error);
    }
    // Alone, the sub-record keeps every form of an ordinary record.
    EXPECT_EQ(read<Hints>(std::string(R"(["h",4])")).value(), (Hints{"h", 4}));
    EXPECT_EQ(write(Hints{std::nullopt, 4}), R"({"level":4})");
}

}  // namespace record_test
}  // namespace
}  // namespace corvane::common::json
