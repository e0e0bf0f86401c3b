#include "vault/search_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace corvane::vault {
namespace {
namespace search_index_test {

common::Uuid uuid(std::uint32_t n) {
    common::Uuid id;
    id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

struct Spec {
    std::uint32_t id;
    std::string name;
    ItemType type = ItemType::Login;
    std::vector<std::string> urls = {};
    bool favorite = false;
    common::Timestamp updated_at = {};
};

VaultItem make(const Spec& spec) {
    VaultItem item;
    item.id = uuid(spec.id);
    item.item_type = spec.type;
    item.name = std::string_view(spec.name);
    item.favorite = spec.favorite;
    item.updated_at = spec.updated_at;
    Section s = Section::create("main", "");
    for (const auto& url : spec.urls) s.add_field(Field::url("u", "Website", url));
    item.sections.push_back(std::move(s));
    return item;
}

SearchIndex index_of(const std::vector<Spec>& specs) {
    std::vector<VaultItem> items;
    for (const auto& spec : specs) items.push_back(make(spec));
    return SearchIndex::build(items);
}

std::vector<std::uint32_t> ids(const std::vector<SearchResult>& results) {
    std::vector<std::uint32_t> out;
    for (const auto& r : results)
        out.push_back(
            static_cast<std::uint32_t>(r.summary.id.bytes[15] | (r.summary.id.bytes[14] << 8)));
    return out;
}

std::vector<std::uint32_t> ids(const std::vector<VaultItemSummary>& summaries) {
    std::vector<std::uint32_t> out;
    for (const auto& s : summaries)
        out.push_back(static_cast<std::uint32_t>(s.id.bytes[15] | (s.id.bytes[14] << 8)));
    return out;
}

std::vector<std::uint32_t> entry_ids(const SearchIndex& index) {
    std::vector<std::uint32_t> out;
    for (const auto* e : index.entries()) out.push_back(e->summary.id.bytes[15]);
    return out;
}

TEST(BuildSearchableTest, JoinsFourPartsWithSingleSpaces) {
    VaultItem note = make({.id = 1, .name = "Mail", .type = ItemType::SecureNote});
    note.sections.clear();
    EXPECT_EQ(build_searchable(note, VaultItemSummary::from(note)).view(), "Mail   Secure Note");

    VaultItem login = make({.id = 2, .name = " Bank ", .urls = {"a.example", "", " b.example"}});
    login.sections[0].add_field(Field::email("e", "Email", "me@example.com"));
    EXPECT_EQ(build_searchable(login, VaultItemSummary::from(login)).view(),
              " Bank  me@example.com a.example   b.example Login");

    VaultItem card = make({.id = 3, .name = "Visa", .type = ItemType::IdCard});
    EXPECT_EQ(build_searchable(card, VaultItemSummary::from(card)).view(), "Visa   ID Card");
}

TEST(SearchIndexTest, BuildKeepsOrderAndDuplicates) {
    const SearchIndex index =
        index_of({{.id = 3, .name = "c"}, {.id = 1, .name = "a"}, {.id = 3, .name = "c2"}});
    EXPECT_EQ(entry_ids(index), (std::vector<std::uint32_t>{3, 1, 3}));
    EXPECT_EQ(index.entries()[0]->uris.size(), 0u);
    EXPECT_TRUE(SearchIndex().entries().empty());

    // An index of entries made one by one is the index built from the items.
    std::vector<VaultItem> items;
    for (std::uint32_t n = 0; n < 3'000; ++n)
        items.push_back(
            make({.id = n, .name = "item " + std::to_string(n % 7), .favorite = n % 5 == 0}));
    std::vector<SearchEntry> entries;
    for (const VaultItem& item : items) entries.push_back(make_search_entry(item));
    const SearchIndex built = SearchIndex::build(items);
    const SearchIndex joined = SearchIndex::from_entries(std::move(entries));
    EXPECT_EQ(entry_ids(joined), entry_ids(built));
    for (const char* query : {"", "item 3", "m 6"}) {
        const auto a = built.search(query, 50);
        const auto b = joined.search(query, 50);
        ASSERT_EQ(a.size(), b.size()) << query;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].summary.id, b[i].summary.id) << query;
            EXPECT_EQ(a[i].score, b[i].score) << query;
        }
    }
}

TEST(SearchIndexTest, UpdateRemoveAndClearActOnEveryEntryWithTheId) {
    SearchIndex index = index_of({{.id = 1, .name = "a"},
                                  {.id = 2, .name = "b"},
                                  {.id = 1, .name = "a2"},
                                  {.id = 3, .name = "c"}});
    index.update_item(make({.id = 1, .name = "a3"}));
    EXPECT_EQ(entry_ids(index), (std::vector<std::uint32_t>{2, 3, 1}));
    EXPECT_EQ(index.entries()[2]->summary.name.view(), "a3");
    index.update_item(make({.id = 9, .name = "new"}));
    EXPECT_EQ(entry_ids(index), (std::vector<std::uint32_t>{2, 3, 1, 9}));
    index.remove_item(uuid(42));
    EXPECT_EQ(entry_ids(index), (std::vector<std::uint32_t>{2, 3, 1, 9}));
    index.update_item(make({.id = 2, .name = "b"}));
    index.update_item(make({.id = 2, .name = "b"}));
    index.remove_item(uuid(3));
    EXPECT_EQ(entry_ids(index), (std::vector<std::uint32_t>{1, 9, 2}));
    // Many changes of one item sweep the dropped entries out now and then; what is
    // left, its order and its searches are as without the sweeps.
    for (int round = 0; round < 5'000; ++round) index.update_item(make({.id = 1, .name = "a4"}));
    EXPECT_EQ(entry_ids(index), (std::vector<std::uint32_t>{9, 2, 1}));
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(ids(index.search("a4", 10)), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(ids(index.search("", 10)).size(), 3u);
    index.clear();
    EXPECT_TRUE(index.entries().empty());
    EXPECT_EQ(index.size(), 0u);
}

TEST(SearchIndexTest, EmptyQueryListsNewestFirstStably) {
    std::vector<Spec> specs;
    for (std::uint32_t i = 0; i < 120; ++i) {
        // Pairs of items share a time; fractions of a second count.
        specs.push_back({.id = i,
                         .name = "item",
                         .updated_at = {.seconds = 1000 + i / 2, .nanos = i % 3 == 0 ? 5u : 0u}});
    }
    const SearchIndex index = index_of(specs);
    const auto results = index.search("", 50);
    ASSERT_EQ(results.size(), 50u);
    for (std::size_t i = 1; i < results.size(); ++i) {
        const auto& a = results[i - 1].summary;
        const auto& b = results[i].summary;
        ASSERT_GE(a.updated_at, b.updated_at);
        if (a.updated_at == b.updated_at) {
            EXPECT_LT(a.id, b.id);
        }
        EXPECT_EQ(results[i].score, 0u);
    }
    // 118 and 119 share the newest time and keep index order; 117 is 5 ns newer
    // than 116 within the same second.
    EXPECT_EQ(ids(results)[0], 118u);
    EXPECT_EQ(ids(results)[1], 119u);
    EXPECT_EQ(ids(results)[2], 117u);
    EXPECT_EQ(ids(results)[3], 116u);
    EXPECT_EQ(index.search("", 0).size(), 0u);
    EXPECT_EQ(index.search("", 1000).size(), 120u);
}

TEST(SearchIndexTest, RanksFavouritesFirstThenScoreThenIndexOrder) {
    const SearchIndex index = index_of({
        {.id = 1, .name = "xmxaxixl"},                   // scattered
        {.id = 2, .name = "My Mailbox"},                 // word prefix
        {.id = 3, .name = "Mailbox"},                    // prefix, same score as 2
        {.id = 4, .name = "mail"},                       // exact
        {.id = 5, .name = "m.a.i.l", .favorite = true},  // poor match, but a favourite
        {.id = 6, .name = "Nothing"},
    });
    const auto results = index.search("mail", 10);
    EXPECT_EQ(ids(results), (std::vector<std::uint32_t>{5, 4, 2, 3, 1}));
    EXPECT_EQ(results[2].score, results[3].score);
    EXPECT_GT(results[3].score, results[4].score);
    EXPECT_EQ(ids(index.search("mail", 2)), (std::vector<std::uint32_t>{5, 4}));
    EXPECT_TRUE(index.search("mail", 0).empty());
    EXPECT_EQ(index.search("zzz", 10).size(), 0u);
}

TEST(SearchIndexTest, QueryRulesFollowTheSearchText) {
    const SearchIndex index = index_of({
        {.id = 1, .name = "Visa", .type = ItemType::CreditCard},
        {.id = 2, .name = "Office badge", .type = ItemType::IdCard},
        {.id = 3, .name = "Bank", .type = ItemType::BankAccount},
        {.id = 4, .name = "credit union", .type = ItemType::SecureNote, .favorite = true},
        {.id = 5, .name = "cardigan shop", .type = ItemType::SecureNote},
    });
    // A whole word ("Card" ending the text) ranks above a prefix ("cardigan").
    EXPECT_EQ(ids(index.search("card", 10)), (std::vector<std::uint32_t>{1, 2, 5}));
    EXPECT_EQ(ids(index.search("Card", 10)), (std::vector<std::uint32_t>{1, 2}));
    const auto spaces = index.search(" ", 10);
    ASSERT_EQ(spaces.size(), 5u);
    EXPECT_EQ(ids(spaces)[0], 4u);  // the favourite first
    EXPECT_EQ(ids(index.search("gitlab.com", 10)).size(), 0u);
}

// What the interface's filter and the browser bridge's search rely on: any part of a web
// address finds its item.
TEST(SearchIndexTest, APartOfAWebAddressFindsTheItem) {
    const SearchIndex index = index_of({
        {.id = 1, .name = "Bank", .urls = {"not a url", "https://bank.example.com/login"}},
        {.id = 2, .name = "Mail", .urls = {"https://mail.test"}},
    });
    for (const char* query : {"example", "bank.example.com", "example.com/login", "https://bank"}) {
        EXPECT_EQ(ids(index.search(query, 10)), (std::vector<std::uint32_t>{1})) << query;
    }
}

TEST(SearchIndexTest, LaterUpdatesComeLastAmongTies) {
    SearchIndex index = index_of({{.id = 1, .name = "Twin"}, {.id = 2, .name = "Twin"}});
    EXPECT_EQ(ids(index.search("twin", 10)), (std::vector<std::uint32_t>{1, 2}));
    index.update_item(make({.id = 1, .name = "Twin"}));
    EXPECT_EQ(ids(index.search("twin", 10)), (std::vector<std::uint32_t>{2, 1}));
}

TEST(SearchIndexTest, MatchUriByHostOrRegistrableDomain) {
    SearchIndex index = index_of({
        {.id = 1, .name = "bare", .urls = {"example.com"}},
        {.id = 2, .name = "sibling", .urls = {"https://mail.example.com/inbox"}},
        {.id = 3, .name = "other", .urls = {"https://example.org"}},
        {.id = 4, .name = "second url", .urls = {"not a url", "", "http://shop.example.com:8080"}},
        {.id = 5, .name = "local", .urls = {"http://localhost:3000"}},
        {.id = 6,
         .name = "local other port",
         .urls = {"localhost:3000", "https://localhost:8443/"}},
        {.id = 7, .name = "uk", .urls = {"https://www.example.co.uk"}},
        {.id = 8, .name = "uk other", .urls = {"https://other.co.uk"}},
        {.id = 9, .name = "ip", .urls = {"http://192.168.1.1/"}},
        {.id = 10, .name = "ip same tail", .urls = {"10.0.1.1"}},
        {.id = 11, .name = "v6", .urls = {"http://[::1]:8080/"}},
        {.id = 12, .name = "trailing dot", .urls = {"https://login.example.com./"}},
        {.id = 13, .name = "github pages", .urls = {"https://alice.github.io"}},
        {.id = 14, .name = "other github pages", .urls = {"https://bob.github.io"}},
    });
    struct Case {
        std::string page;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {"https://login.example.com/signin?x=1", {1, 2, 4, 12}},
        {"http://EXAMPLE.com", {1, 2, 4, 12}},
        {"https://example.org/", {3}},
        {"http://localhost:5173/", {5, 6}},
        {"https://example.co.uk/", {7}},
        {"https://www.other.co.uk/", {8}},
        {"https://192.168.1.1/", {9, 10}},
        {"http://[0:0::1]/", {11}},
        {"https://docs.alice.github.io/", {13}},
        {"mailto:alice@example.com", {}},
        {"example.com:8080", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(index.match_uri(c.page)), c.ids) << c.page;

    index.update_item(make({.id = 1, .name = "bare", .urls = {"example.com"}}));
    EXPECT_EQ(ids(index.match_uri("https://example.com")),
              (std::vector<std::uint32_t>{2, 4, 12, 1}));
}

// The search a plain loop gives: every entry scored with the matcher alone, in
// index order, then sorted as the index sorts. The index's filters, packed texts
// and parallel scan must give exactly this.
std::vector<SearchResult> plain_search(const SearchIndex& index, std::string_view query,
                                       std::size_t limit) {
    struct Scored {
        std::size_t index;
        std::uint32_t score;
    };
    std::vector<Scored> hits;
    FuzzyMatcher matcher(query);
    const auto entries = index.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const auto score = matcher.score(entries[i]->searchable.view())) {
            hits.push_back({i, *score});
        }
    }
    std::stable_sort(hits.begin(), hits.end(), [&](const Scored& a, const Scored& b) {
        const bool fa = entries[a.index]->summary.favorite;
        const bool fb = entries[b.index]->summary.favorite;
        if (fa != fb) return fa;
        return a.score > b.score;
    });
    std::vector<SearchResult> results;
    for (std::size_t i = 0; i < hits.size() && i < limit; ++i) {
        results.push_back({.summary = entries[hits[i].index]->summary, .score = hits[i].score});
    }
    return results;
}

TEST(SearchIndexTest, LargeIndexSearchesExactlyLikeAPlainScan) {
    const std::vector<std::string> words = {
        "GitHub",           "mail",           "Mail",         "Bank of Springfield",
        "caf\u00e9",        "Caf\u00c9 Noir", "\u65e5\u672c", "x|y",
        "Home_Router",      "a/b:c",          "ZOOM",         "zoom",
        "Citibank",         "\u212a",         "note",         "myMail",
        "user@mail.example"};
    std::mt19937 random(7);
    std::vector<Spec> specs;
    for (std::uint32_t i = 0; i < 30'000; ++i) {
        std::string name = words[random() % words.size()];
        if (random() % 3 == 0) name += " " + words[random() % words.size()];
        std::vector<std::string> urls;
        if (random() % 2 == 0) urls.push_back("https://" + std::to_string(i % 97) + ".example");
        specs.push_back({.id = i,
                         .name = name,
                         .type = random() % 4 == 0 ? ItemType::SecureNote : ItemType::Login,
                         .urls = urls,
                         .favorite = random() % 10 == 0});
    }
    SearchIndex index = index_of(specs);
    const std::vector<std::string> queries = {
        "g", "M",      "mail", "Mail", "bnk", "cafe", "caf\u00e9", "\u65e5", "k",
        "K", "\u212a", " ",    "x|",   "zz",  "q",    "note",      "lgn"};
    const auto compare = [&](const std::string& query, std::size_t limit) {
        const auto ours = index.search(query, limit);
        const auto plain = plain_search(index, query, limit);
        ASSERT_EQ(ours.size(), plain.size()) << query;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(ours[i].summary.id, plain[i].summary.id) << query << " #" << i;
            ASSERT_EQ(ours[i].score, plain[i].score) << query << " #" << i;
        }
    };
    for (const auto& query : queries) compare(query, 100);
    compare("a", 100'000);

    // Updates and removals keep the packed texts in step, also once the dropped
    // entries are swept out (three in four below 24,000 are removed: over half).
    for (std::uint32_t i = 0; i < 24'000; ++i) {
        if (i % 4 != 1) index.remove_item(uuid(i));
    }
    for (std::uint32_t i = 1; i < 4'000; i += 4) {
        Spec spec = specs[i];
        spec.name = "renamed " + spec.name;
        index.update_item(make(spec));
    }
    ASSERT_EQ(index.entries().size(), 12'000u);
    ASSERT_EQ(index.size(), 12'000u);
    for (const auto& query : queries) compare(query, 100);
    compare("renamed", 5'000);
}

}  // namespace search_index_test
}  // namespace
}  // namespace corvane::vault
