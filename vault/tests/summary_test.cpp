#include "vault/summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::vault {
namespace {
namespace summary_test {

common::Uuid uuid(std::uint8_t n) {
    common::Uuid id;
    id.bytes.fill(n);
    return id;
}

VaultItem item_of(ItemType type, std::vector<Section> sections) {
    VaultItem item;
    item.id = uuid(1);
    item.item_type = type;
    item.name = "Item";
    item.sections = std::move(sections);
    return item;
}

Section section(std::vector<Field> fields) {
    Section s = Section::create("s", "Details");
    for (auto& f : fields) s.add_field(std::move(f));
    return s;
}

Field field(FieldType type, std::string_view label, std::string_view value) {
    Field f = Field::text("f", label, value);
    f.field_type = type;
    return f;
}

TEST(SubtitleTest, Table) {
    using enum FieldType;
    struct Case {
        std::string what;
        ItemType type;
        std::vector<Section> sections;
        std::string subtitle;
    } cases[] = {
        {"username field",
         ItemType::Login,
         {section({Field::text("u", "Username", "alice"), Field::password("p", "Password", "pw")})},
         "alice"},
        {"label with a space is not username",
         ItemType::Login,
         {section({Field::text("u", "USER NAME", "alice")})},
         ""},
        {"username inside a longer label",
         ItemType::Login,
         {section({Field::text("u", "E-mail or username", "bob")})},
         "bob"},
        {"non-ASCII label lower-cased",
         ItemType::Login,
         {section({Field::text("u", "Benützer – USERNAME", "carol")})},
         "carol"},
        {"email before username wins",
         ItemType::Login,
         {section(
             {Field::email("e", "Work", "a@example.com"), Field::text("u", "Username", "alice")})},
         "a@example.com"},
        {"empty username still wins",
         ItemType::Login,
         {section({Field::text("u", "Username", ""), Field::email("e", "Email", "a@example.com")})},
         ""},
        {"second section",
         ItemType::Login,
         {section({Field::password("p", "Password", "pw")}),
          section({Field::text("u", "Username", "dave")})},
         "dave"},
        {"a password field named username is passed over",
         ItemType::Login,
         {section({field(Password, "Username", "secret"), Field::text("u", "username", "eve")})},
         "eve"},
        {"card number",
         ItemType::CreditCard,
         {section({Field::text("n", "Card Number", "4111 1111 1111 1111")})},
         "**** 1111"},
        {"card with username field",
         ItemType::CreditCard,
         {section({Field::text("n", "Card Number", "4111 1111 1111 1111"),
                   Field::text("u", "Username", "frank")})},
         "frank"},
        {"short number passed over",
         ItemType::CreditCard,
         {section(
             {Field::text("n", "Card Number", "123"), field(Phone, "Account Number", "98765")})},
         "**** 8765"},
        {"only a short number",
         ItemType::CreditCard,
         {section({Field::text("n", "Card Number", "123")})},
         ""},
        {"full-width digits",
         ItemType::CreditCard,
         {section({Field::text("n", "Number", "４１１１１２３４")})},
         "**** １２３４"},
        {"exactly four characters",
         ItemType::CreditCard,
         {section({Field::text("n", "PIN NUMBER", "0042")})},
         "**** 0042"},
        {"number label on another kind",
         ItemType::BankAccount,
         {section({Field::text("n", "Card Number", "4111 1111 1111 1111")})},
         ""},
        {"no fields", ItemType::SecureNote, {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subtitle(item_of(c.type, c.sections)).view(), c.subtitle) << c.what;
    }
}

TEST(UrisTest, AllUrlFieldsInOrderUnchanged) {
    const VaultItem item = item_of(
        ItemType::Login, {section({Field::url("1", "Website", "   "),
                                   Field::text("t", "URL", "https://not-a-url-field.example"),
                                   Field::url("2", "Website", "not a host at all")}),
                          section({Field::url("3", "", ""),
                                   Field::url("4", "Alt", " https://Login.Example.com/a ")})});
    std::vector<std::string> got;
    for (const auto& uri : uris(item)) got.emplace_back(uri.view());
    EXPECT_EQ(got, (std::vector<std::string>{"   ", "not a host at all", "",
                                             " https://Login.Example.com/a "}));
    EXPECT_EQ(VaultItemSummary::from(item).host, "login.example.com");
    EXPECT_TRUE(uris(item_of(ItemType::Login, {})).empty());
    EXPECT_EQ(VaultItemSummary::from(item_of(ItemType::Login, {})).host, std::nullopt);
    EXPECT_EQ(VaultItemSummary::from(
                  item_of(ItemType::Login, {section({Field::url("u", "", "mailto:a@b.c")})}))
                  .host,
              std::nullopt);
}

TEST(SummaryTest, CopiesTheItemForEveryKind) {
    for (const ItemType type : kAllItemTypes) {
        VaultItem item = item_of(type, {section({Field::email("e", "Email", "me@example.com"),
                                                 Field::url("u", "Site", "example.org/login")})});
        item.name = "Name of item";
        item.id = uuid(static_cast<std::uint8_t>(type));
        item.folder_id = uuid(200);
        item.favorite = true;
        item.tags = {"b", "", "b"};
        item.created_at = {.seconds = 100, .nanos = 1};
        item.updated_at = {.seconds = 200, .nanos = 2};
        item.notes = "notes are not part of a summary";
        const VaultItemSummary summary = VaultItemSummary::from(item);
        EXPECT_EQ(summary.name.view(), "Name of item");
        EXPECT_EQ(summary.subtitle.view(), "me@example.com");
        EXPECT_EQ(summary.host, "example.org");
        EXPECT_EQ(summary.tags, item.tags);
        EXPECT_EQ(summary.id, item.id);
        EXPECT_EQ(summary.folder_id, uuid(200));
        EXPECT_EQ(summary.created_at, item.created_at);
        EXPECT_EQ(summary.updated_at, item.updated_at);
        EXPECT_TRUE(summary.favorite);
        EXPECT_EQ(summary.item_type, type);

        // A snapshot: changing the item afterwards leaves the summary alone.
        item.name = "Renamed";
        item.sections.clear();
        item.tags.push_back("new");
        EXPECT_EQ(summary.name.view(), "Name of item");
        EXPECT_EQ(summary.subtitle.view(), "me@example.com");
        EXPECT_EQ(summary.tags.size(), 3u);
    }
}

}  // namespace summary_test
}  // namespace
}  // namespace corvane::vault
