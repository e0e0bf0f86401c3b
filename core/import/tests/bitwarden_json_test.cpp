/*
 * Checks import_bitwarden_json by feeding it export text and comparing the result with short lines
 * of text. Items, warnings and errors go through expect_result, while placement covers the folder
 * and favourite mark, which the item lines do not show. The tests lead from one full fixture
 * through tables of small inline exports to malformed files and the item limit. Every import is
 * given the same testing::kClock.
 */
#include "core/import/bitwarden_json.hpp"

#include <gtest/gtest.h>

#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {
namespace bitwarden_json_test {

using testing::expect_result;

// The folder, favourite mark and field kinds of an item, as one line.
std::string placement(const ImportResult& result, const vault::VaultItem& item) {
    // The dash stands for an item that is no favourite, so a line reads "favourite in Work" or "-
    // in none".
    std::string out = item.favorite ? "favourite" : "-";
    out += " in ";
    if (!item.folder_id) return out + "none";
    for (const auto& folder : result.folders) {
        if (folder.id == *item.folder_id) return out + folder.name;
    }
    // An id that matches no folder gets a text of its own, so a dangling reference cannot pass for
    // an item without a folder.
    return out + "a folder the result does not hold";
}

// Item lines, folders, placements and field kinds are all checked on one result, so a change to
// the fixture can touch each of these lists.
TEST(BitwardenJson, ImportsAnExportWithNothingLeftBehind) {
    const ImportResult result =
        import_bitwarden_json(testing::fixture("bitwarden.json"), testing::kClock);
    // A line gives the kind, the name, the sections in brackets and the notes. Logins show no
    // kind, and the last item has an empty name, so its line starts with a space. Its empty user
    // name is still a field.
    expect_result(
        result, {.items = {
                     // The null address still takes its position; the bare secret becomes a URI.
                     "GitHub [default/Details: username=octo password=gh-pass "
                     "url_0=https://github.com/login url_2=https://gist.github.com "
                     "totp=otpauth://totp/GitHub?secret=JBFHX9CSUMMI2IFV] "
                     "[custom/Custom Fields: custom_0=1234 custom_1=ada@example.com custom_2=true] "
                     "[password-history/Password History: previous-password-0=old-pass] "
                     "notes=Recovery codes:\nabc-123\ndef-456",
                     "secure_note 备忘录 notes=第一行\n第二行",
                     "credit_card Visa [default/Details: cardholderName=Ada Lovelace brand=Visa "
                     "number=4111111111111111 expiry=2030-12 code=123]",
                     "identity Passport [default/Details: title=Ms firstName=Zoë lastName=Müller "
                     "email=zoe@example.com phone=+33 1 23 45 67 89 address1=1 Rue de la Paix "
                     "city=Paris postalCode=75002 country=FR passportNumber=X1234567]",
                     "ssh_key Deploy key [default/Details: privateKey=-----BEGIN OPENSSH PRIVATE "
                     "KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY----- "
                     "publicKey=ssh-ed25519 AAAAC3Nza keyFingerprint=SHA256:abc]",
                     " [default/Details: username=]",
                 }});
    EXPECT_EQ(result.attachments_omitted, 0U);
    // An ASSERT, so that the test stops here rather than reading folders[0] or folders[1] out of
    // range.
    ASSERT_EQ(result.folders.size(), 2U);
    // The export's own ids, so that a second import of it finds the same folders.
    EXPECT_EQ(result.folders[0].id.to_string(), "1f4a1c0e-6c1b-4d3a-9a2e-2b1c3d4e5f60");
    EXPECT_EQ(result.folders[1].name, "Team");
    // One entry per item in item order, so the comparison covers the number of items as well.
    std::vector<std::string> placements;
    for (const auto& item : result.items) placements.push_back(placement(result, item));
    EXPECT_EQ(placements, (std::vector<std::string>{"favourite in Work", "- in none", "- in none",
                                                    "- in none", "- in none", "- in Team"}));

    // Each value in a field of the kind the item editor gives it.
    const struct {
        // The three numbers are positions counted from 0 in the item lines above. {0, 0, 2} is the
        // GitHub item, its Details section and the third field there, url_0; {0, 2, 0} is its
        // first previous password.
        std::size_t item;
        std::size_t section;
        std::size_t field;
        std::string_view label;
        vault::FieldType kind;
        // Checked apart from the kind, because the two do not go together: the card number is Text
        // and hidden, the cardholder Text and shown.
        bool hidden;
    } kinds[] = {
        {0, 0, 2, "URL", vault::FieldType::Url, false},
        {0, 1, 0, "PIN", vault::FieldType::Password, true},
        {0, 1, 1, "Recovery e-mail", vault::FieldType::Text, false},
        {0, 2, 0, "Previous Password 1", vault::FieldType::Password, true},
        {2, 0, 0, "Cardholder", vault::FieldType::Text, false},
        {2, 0, 2, "Card Number", vault::FieldType::Text, true},
        {2, 0, 3, "Expiry", vault::FieldType::MonthYear, false},
        {2, 0, 4, "CVV", vault::FieldType::Text, true},
        {3, 0, 3, "Email", vault::FieldType::Email, false},
        {3, 0, 4, "Phone", vault::FieldType::Phone, false},
        {3, 0, 5, "Address", vault::FieldType::Address, false},
        {4, 0, 0, "Private Key", vault::FieldType::Text, true},
    };
    for (const auto& k : kinds) {
        // Names the row in a failure message, as all rows fail on the same lines.
        SCOPED_TRACE(k.label);
        const vault::Field& field = result.items[k.item].sections[k.section].fields[k.field];
        EXPECT_EQ(field.label, k.label);
        EXPECT_EQ(field.field_type, k.kind);
        EXPECT_EQ(field.hidden, k.hidden);
    }
}

// Each row is a complete small export, often with several items side by side to show a contrast.
// Types 0 and 7, for example, come out as bare names just like type 1, which is how a login reads.
TEST(BitwardenJson, ReadsEveryItemWithItsKindAndLoginFields) {
    // In the custom field row, a null value with a name gives an empty custom_0 and a value
    // without a name gives custom_1. The linked field gives the warning, while the entry with two
    // nulls and the bare text leave no trace.
    const struct {
        std::string_view name;
        // In the row on field order, the second and third addresses are missing or null and give
        // no field, yet they are counted, so the empty text after them is url_3. A null password
        // is left out; an empty user name stays.
        std::string_view content;
        // Month "3" with year "27" becomes 2027-03, while month "13", a missing month or the year
        // "soon" leave the parts as written. In the folder row, item 1 has its own folder and
        // loses both collections; item 2 takes c1 and loses one.
        testing::Expected expected;
    } cases[] = {
        {"no items", R"({"encrypted":false,"items":[]})", {.items = {}}},
        {"every type is a kind, unknown ones logins",
         R"({"items":[{"type":0,"name":"a"},{"type":1,"name":"b"},{"type":2,"name":"c"},
                      {"type":3,"name":"d"},{"type":4,"name":"e"},{"type":5,"name":"f"},
                      {"type":7,"name":"g"}]})",
         {.items = {"a", "b", "secure_note c", "credit_card d", "identity e", "ssh_key f", "g"}}},
        {"a card with a login keeps it, its details after it",
         R"({"items":[{"type":3,"name":"Card","login":{"password":"pin"},
             "card":{"number":"4111","code":null}}]})",
         {.items = {"credit_card Card [default/Details: password=pin number=4111]"}}},
        {"null login: no section; empty login: an empty one",
         R"({"items":[{"type":1,"name":"a","login":null,"notes":null},
                      {"type":1,"name":"b","login":{},"notes":"n"}]})",
         {.items = {"a", "b [default/Details:] notes=n"}}},
        {"login fields in their order, null ones left out",
         R"({"items":[{"type":1,"name":"a","login":{"totp":"otpauth://totp/x?secret=A",
             "uris":[{"uri":"u0"},{},{"uri":null,"match":1},{"uri":""}],
             "password":null,"username":""}}]})",
         {.items = {"a [default/Details: username= url_0=u0 url_3= "
                    "totp=otpauth://totp/x?secret=A]"}}},
        {"an expiry that makes no month is kept as written",
         R"({"items":[{"type":3,"name":"a","card":{"expMonth":"13","expYear":"2030"}},
                      {"type":3,"name":"b","card":{"expMonth":"3","expYear":"27"}},
                      {"type":3,"name":"c","card":{"expYear":2031}},
                      {"type":3,"name":"d","card":{"expMonth":"07","expYear":"soon"}}]})",
         {.items = {"credit_card a [default/Details: expMonth=13 expYear=2030]",
                    "credit_card b [default/Details: expiry=2027-03]",
                    "credit_card c [default/Details: expYear=2031]",
                    "credit_card d [default/Details: expMonth=07 expYear=soon]"}}},
        {"details of an odd shape fail neither the file nor go unsaid",
         R"({"items":[{"type":4,"name":"a","identity":"Ada"},
                      {"type":4,"name":"b","identity":{"firstName":["x"],"ssn":123}},
                      {"type":3,"name":"c","card":{"number":"","brand":null}}]})",
         {.items = {"identity a", "identity b [default/Details: firstName=[\"x\"] ssn=123]",
                    "credit_card c"},
          .warnings = {"Item 1 \"a\": its identity details are not in a form that can be read "
                       "and were not imported"}}},
        {"custom fields under their names; a link holds no value and says so",
         R"({"items":[{"type":1,"name":"a","fields":[{"name":"n","value":null,"type":0},
             {"name":null,"value":"v","type":1},{"name":"u","value":null,"type":3,"linkedId":100},
             {"name":null,"value":null},"odd"]}]})",
         {.items = {"a [custom/Custom Fields: custom_0= custom_1=v]"},
          .warnings = {"Item 1 \"a\": 1 linked custom field was not imported (a linked field "
                       "holds no value of its own)"}}},
        {"empty content is no loss; passkeys are",
         R"({"items":[{"type":3,"name":"a","card":{"number":null,"code":""},"fields":[],
             "favorite":false,"folderId":null,"collectionIds":[],"passwordHistory":null,
             "login":{"fido2Credentials":[{"credentialId":"id"}]}}]})",
         {.items = {"credit_card a [default/Details:]"},
          .warnings = {"Item 1 \"a\": its passkeys were not imported"}}},
        {"an item has one folder: its own, else its first collection",
         R"({"folders":[{"id":"f","name":""}],"collections":[{"id":"c1","name":"C1"},
             {"id":"c2","name":"C2"}],
             "items":[{"type":2,"name":"a","folderId":"f","collectionIds":["c1","c2"]},
                      {"type":2,"name":"b","collectionIds":["c1","c2"]},
                      {"type":2,"name":"c","folderId":"gone"}]})",
         {.items = {"secure_note a", "secure_note b", "secure_note c"},
          .warnings = {"Item 1 \"a\": placed in one collection; 2 others were not kept, since "
                       "an item has one folder",
                       "Item 2 \"b\": placed in one collection; 1 other was not kept, since an "
                       "item has one folder",
                       "Item 3 \"c\": its folder is not in the file; it is placed in no "
                       "folder"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(import_bitwarden_json(c.content, testing::kClock), c.expected);
    }
}

// The folders stand after the items in this text, so an item's reference has to resolve to a
// folder that is read later.
TEST(BitwardenJson, FoldersComeOverWithTheirItemsInThem) {
    // Of the four folder and collection entries two remain: the second "f" repeats an id, and the
    // entry without an id gives no folder. Collections follow the folders in the result.
    const ImportResult result = import_bitwarden_json(
        R"({"items":[{"type":2,"name":"a","folderId":"f","collectionIds":["c1"]},
                     {"type":2,"name":"b","collectionIds":["c1"]}],
            "folders":[{"id":"f","name":" "},{"id":"f","name":"again"},{"name":"no id"}],
            "collections":[{"id":"c1","name":"C1"}]})",
        testing::kClock);
    ASSERT_EQ(result.folders.size(), 2U);
    EXPECT_EQ(result.folders[0].name, "Folder 1");  // a blank name
    EXPECT_EQ(result.folders[1].name, "C1");
    // This item names both a folder and a collection, and its own folder wins.
    EXPECT_EQ(placement(result, result.items[0]), "- in Folder 1");
    EXPECT_EQ(placement(result, result.items[1]), "- in C1");
    // The ids "f" and "c1" are not UUIDs, so the importer has to give these folders ids, and they
    // must differ.
    EXPECT_NE(result.folders[0].id, result.folders[1].id);
}

// A parse error leaves no partial result. The row with a wrong type after good items shows it: the
// first item reads well and is still not returned.
TEST(BitwardenJson, AFileThatDoesNotReadIsOneErrorAndNothingElse) {
    const struct {
        std::string_view name;
        // Owns its text, unlike the view in the table above, because the deeply nested row is
        // built at run time and a view of that temporary would dangle.
        std::string content;
        // Columns count from 1. A missing field is reported at the closing brace, which is
        // character 146 of the encrypted export. A repeated key is reported at the colon after its
        // second name, column 20 for "items".
        std::string_view error;
    } cases[] = {
        {"a password-protected export",
         R"({"encrypted":true,"passwordProtected":true,"salt":"c2FsdA==","kdfType":0,)"
         R"("kdfIterations":600000,"encKeyValidation_DO_NOT_EDIT":"2.x","data":"2.y"})",
         "missing field `items` at line 1 column 146"},
        {"not JSON", "name,url\n", "expected ident at line 1 column 2"},
        {"not an object", "[]",
         "invalid type: array, expected struct BitwardenExport at line 1 column 1"},
        {"text after the document", "{\"items\":[]}\n x", "trailing characters at line 2 column 2"},
        {"items twice", R"({"items":[],"items":[]})",
         "duplicate field `items` at line 1 column 20"},
        {"a read key twice", R"({"items":[{"type":1,"name":"a","name":"b"}]})",
         "duplicate field `name` at line 1 column 38"},
        {"no name", R"({"items":[{"type":1,"name":"a"},{"type":1}]})",
         "missing field `name` at line 1 column 42"},
        {"a negative type", R"({"items":[{"type":-1,"name":"a"}]})",
         "invalid value: integer out of range, expected u32 at line 1 column 20"},
        {"a fractional type", R"({"items":[{"type":1.5,"name":"a"}]})",
         "invalid type: floating point, expected u32 at line 1 column 21"},
        {"a wrong type after good items",
         R"({"items":[{"type":1,"name":"a"},{"type":1,"name":"b","login":{"username":5}}]})",
         "invalid type: integer, expected a string at line 1 column 74"},
        {"nested too deep",
         "{\"items\":[{\"type\":1,\"name\":\"a\",\"card\":" + std::string(200, '[') +
             std::string(200, ']') + "}]}",
         "recursion limit exceeded at line 1 column 163"},
        {"invalid UTF-8", "{\"items\":[{\"type\":1,\"name\":\"\xFF\"}]}",
         "invalid unicode code point at line 1 column 29"},
    };
    // In the nested row the brackets start at column 39, inside three open containers. Column 163
    // is therefore the 125th bracket, which is nesting level 128.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImportResult result = import_bitwarden_json(c.content, testing::kClock);
        // The table leaves out the prefix that all these messages share; it is added here.
        expect_result(result,
                      {.items = {}, .errors = {"JSON parse error: " + std::string(c.error)}});
    }
}

TEST(BitwardenJson, StopsOnceAnImportIsTooLargeToBeAccepted) {
    std::string content = R"({"items":[)";
    // Five items more than the limit are offered, so a reader that ran to the end would give a
    // different count from one that stops.
    for (std::size_t i = 0; i < kMaxImportItems + 5; ++i) {
        if (i != 0) content += ',';
        content += R"({"type":2,"name":"n"})";
    }
    content += "]}";
    // One item over the limit is returned. That is enough to tell a too large import from one that
    // holds exactly kMaxImportItems, without building the rest.
    EXPECT_EQ(import_bitwarden_json(content, testing::kClock).items.size(), kMaxImportItems + 1);
}

}  // namespace bitwarden_json_test
}  // namespace
}  // namespace corvane::core::import
