#include "core/import/bitwarden_json.hpp"

#include <gtest/gtest.h>

#include "core/import/tests/import_test_support.hpp"

namespace corvane::core::import {
namespace {

using testing::expect_result;

TEST(BitwardenJson, ImportsAnExportAndNamesWhatItLeavesOut) {
    const ImportResult result = import_bitwarden_json(testing::fixture("bitwarden.json"));
    expect_result(
        result,
        {.items =
             {
                 // The null address still takes its position; the bare secret becomes a URI.
                 "GitHub [default/Details: username=octo password=gh-pass "
                 "url_0=https://github.com/login url_2=https://gist.github.com "
                 "totp=otpauth://totp/GitHub?secret=JBSWY3DPEHPK3PXP] "
                 "notes=Recovery codes:\nabc-123\ndef-456",
                 "secure_note 备忘录 notes=第一行\n第二行",
                 "credit_card Visa",
                 "identity Passport",
                 "Deploy key",
                 " [default/Details: username=]",
             },
         .warnings = {
             "Item 1: not imported: custom fields, password history",
             "Item 3: not imported: card details",
             "Item 4: not imported: identity details",
             "Item 5: not imported: SSH key",
             "Folders were not imported: 2 items are placed in no folder",
             "Favourite marks were not imported: 1 item was marked as a favourite",
         }});
    testing::expect_no_folders_or_attachments(result);
    EXPECT_EQ(result.items[0].sections[0].fields[2].field_type, vault::FieldType::Url);
    EXPECT_EQ(result.items[0].sections[0].fields[2].label, "URL");
}

TEST(BitwardenJson, ReadsEveryItemWithItsKindAndLoginFields) {
    const struct {
        std::string_view name;
        std::string_view content;
        testing::Expected expected;
    } cases[] = {
        {"no items", R"({"encrypted":false,"items":[]})", {.items = {}}},
        {"every type is a kind, unknown ones logins",
         R"({"items":[{"type":0,"name":"a"},{"type":1,"name":"b"},{"type":2,"name":"c"},
                      {"type":3,"name":"d"},{"type":4,"name":"e"},{"type":7,"name":"f"}]})",
         {.items = {"a", "b", "secure_note c", "credit_card d", "identity e", "f"}}},
        {"a card with a login keeps it",
         R"({"items":[{"type":3,"name":"Card","login":{"password":"pin"}}]})",
         {.items = {"credit_card Card [default/Details: password=pin]"}}},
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
        {"content that is empty is no loss",
         R"({"items":[{"type":3,"name":"a","card":{"number":null,"code":""},"fields":[],
             "favorite":false,"folderId":null,"collectionIds":[],"passwordHistory":null,
             "login":{"fido2Credentials":[{"credentialId":"id"}]}}]})",
         {.items = {"credit_card a [default/Details:]"},
          .warnings = {"Item 1: not imported: passkeys"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(import_bitwarden_json(c.content), c.expected);
    }
}

TEST(BitwardenJson, AFileThatDoesNotReadIsOneErrorAndNothingElse) {
    const struct {
        std::string_view name;
        std::string content;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImportResult result = import_bitwarden_json(c.content);
        expect_result(result,
                      {.items = {}, .errors = {"JSON parse error: " + std::string(c.error)}});
    }
}

TEST(BitwardenJson, StopsOnceAnImportIsTooLargeToBeAccepted) {
    std::string content = R"({"items":[)";
    for (std::size_t i = 0; i < kMaxImportItems + 5; ++i) {
        if (i != 0) content += ',';
        content += R"({"type":2,"name":"n"})";
    }
    content += "]}";
    EXPECT_EQ(import_bitwarden_json(content).items.size(), kMaxImportItems + 1);
}

}  // namespace
}  // namespace corvane::core::import
