// The route table the families join: every registered route is reached by its
// own path, UUID segments take the canonical form only, and a family's own
// tables are made once per data folder.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "cloud/router.hpp"
#include "cloud/store.hpp"
#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace router_test {

// Stands in as a handler for routes built here. The tests only match paths and never dispatch, so
// its empty response is not looked at.
HttpResponse answer_nothing(Service&, const RouteCall&) { return {}; }

// The path a request for `pattern` takes, with `id` in every "{}" segment and
// 7 in every "{n}" segment.
std::string path_of(std::string_view pattern, const std::string& id) {
    std::string path(kApiPrefix);
    // The loop header has no step because the branches advance by different lengths: 2 for "{}", 3
    // for "{n}", 1 for a plain character. "/files/{}/parts/{n}" becomes
    // "/api/v1/files/<id>/parts/7". Near the end substr just returns fewer characters, so looking
    // ahead is allowed.
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.substr(at, 2) == "{}") {
            path += id;
            at += 2;
        } else if (pattern.substr(at, 3) == "{n}") {
            path += "7";
            at += 3;
        } else {
            path += pattern[at++];
        }
    }
    return path;
}

// Puts the routes of all families into one router, so a route that is hidden by another family's
// pattern shows up as a match with the wrong spec.
TEST(Router, EveryRegisteredRouteIsReachedByItsOwnPath) {
    std::vector<RouteSpec> all;
    for (const auto& family : route_families()) {
        EXPECT_FALSE(family.name.empty());
        EXPECT_FALSE(family.routes.empty()) << family.name;
        all.insert(all.end(), family.routes.begin(), family.routes.end());
    }
    const Router router(all);
    const std::string id = uuid_text(7);
    for (const auto& spec : all) {
        const auto found = router.match(spec.route.method(), path_of(spec.route.pattern(), id));
        ASSERT_NE(found.spec, nullptr) << spec.route.name();
        EXPECT_EQ(found.spec->route, spec.route);
        EXPECT_NE(found.spec->handler, nullptr) << spec.route.name();
        // Routes without placeholders leave these lists empty and the loops do nothing; otherwise
        // the values must be the ones path_of put in.
        for (const auto& taken : found.ids) EXPECT_EQ(taken.to_string(), id);
        for (const auto taken : found.numbers) EXPECT_EQ(taken, 7);
    }
}

TEST(Router, IntegerSegmentsTakeTheCanonicalDecimalForm) {
    const Route chunk{"GET", "/files/{}/parts/{n}"};
    const Router router({{chunk, Access::Bearer, answer_nothing}});
    const std::string base = "/api/v1/files/" + uuid_text(3) + "/parts/";
    // A case without a number must not match at all. The two ends of the 32-bit range are accepted
    // and 2147483648, one above, is not; a spelling other than the canonical one, such as "007" or
    // "-0", is refused even though its value would fit.
    const struct {
        const char* segment;
        std::optional<std::int32_t> number;
    } cases[] = {
        {"0", 0},
        {"12", 12},
        {"-3", -3},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt},
        {"007", std::nullopt},
        {"-0", std::nullopt},
        {"+1", std::nullopt},
        {"1a", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = router.match("GET", base + c.segment);
        // A bad number makes the whole route miss rather than match with some default, so there is
        // no spec to look into and the checks below are skipped.
        if (!c.number) {
            EXPECT_EQ(found.spec, nullptr) << c.segment;
            continue;
        }
        ASSERT_NE(found.spec, nullptr) << c.segment;
        ASSERT_EQ(found.numbers.size(), 1u);
        EXPECT_EQ(found.numbers[0], *c.number);
        // Ids and numbers are collected in separate lists: the number, second placeholder in the
        // pattern, is at index 0 of its own list.
        ASSERT_EQ(found.ids.size(), 1u);
        EXPECT_EQ(found.ids[0].to_string(), uuid_text(3));
    }
}

TEST(Router, UuidSegmentsTakeTheCanonicalFormAndMethodsAreTold) {
    const Route share{"POST", "/shares/{}/members/{}"};
    const Route list{"GET", "/shares"};
    const Router router(
        {{share, Access::Bearer, answer_nothing}, {list, Access::Bearer, answer_nothing}});
    const std::string first = uuid_text(1);
    // Contains the letters a to f, without which the upper-cased copy below would equal the
    // original and prove nothing.
    const std::string second = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

    const auto both = router.match("POST", "/api/v1/shares/" + first + "/members/" + second);
    ASSERT_NE(both.spec, nullptr);
    EXPECT_EQ(both.spec->route, share);
    ASSERT_EQ(both.ids.size(), 2u);
    EXPECT_EQ(both.ids[0].to_string(), first);
    EXPECT_EQ(both.ids[1].to_string(), second);

    std::string upper = second;
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF, and a plain char may be negative.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The last column is path_known, which separates a path that fits no route from one that
    // exists under another method. Only the DELETE on an existing path expects it to be true.
    const struct {
        const char* what;
        std::string method;
        std::string path;
        bool known;
    } misses[] = {
        {"upper-case id", "POST", "/api/v1/shares/" + first + "/members/" + upper, false},
        {"id without hyphens", "POST",
         "/api/v1/shares/" + std::string(32, 'a') + "/members/" + second, false},
        {"missing segment", "POST", "/api/v1/shares/" + first + "/members", false},
        {"extra segment", "POST", "/api/v1/shares/" + first + "/members/" + second + "/x", false},
        {"trailing slash", "GET", "/api/v1/shares/", false},
        {"no prefix", "GET", "/shares", false},
        {"other prefix", "GET", "/api/v2/shares", false},
        {"other method", "DELETE", "/api/v1/shares", true},
    };
    for (const auto& miss : misses) {
        const auto found = router.match(miss.method, miss.path);
        EXPECT_EQ(found.spec, nullptr) << miss.what;
        EXPECT_EQ(found.path_known, miss.known) << miss.what;
    }
}

TEST(FamilyTables, EachStepRunsOncePerFolderAndANewerFolderIsRefused) {
    common::testing::TempDir folder;
    const auto database = folder.path() / "cloud.db";
    // Neither step may run twice: CREATE TABLE without IF NOT EXISTS fails then.
    const char* const first[] = {"CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)"};
    // Begins with the very step of the shorter list: a family's steps grow at the end, and those
    // already applied keep their place.
    const char* const both[] = {first[0], "CREATE TABLE tags(note INTEGER, tag TEXT)"};
    {
        auto store = Store::open(database);
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->add_tables("notes", first));
        // Succeeds only if the step is remembered and skipped, since running it again would fail
        // on the existing table.
        ASSERT_TRUE((*store)->add_tables("notes", first));
        ASSERT_TRUE((*store)->connection().exec("INSERT INTO notes(text) VALUES('kept')"));
    }
    {
        auto store = Store::open(database);
        ASSERT_TRUE(store);
        // One step is already applied in this folder, so just the second may run; the insert into
        // tags then shows that it did.
        const auto grown = (*store)->add_tables("notes", both);
        ASSERT_TRUE(grown) << grown.error().message;
        EXPECT_TRUE((*store)->connection().exec("INSERT INTO tags VALUES(1, 'x')"));
    }
    auto store = Store::open(database);
    ASSERT_TRUE(store);
    // The folder has two steps applied and this list knows one, so it is taken for the work of a
    // newer build and refused. The row read afterwards shows that the refusal left the data alone.
    const auto older = (*store)->add_tables("notes", first);
    ASSERT_FALSE(older);
    EXPECT_NE(older.error().message.find("newer build"), std::string::npos);
    auto kept = (*store)->connection().prepare("SELECT text FROM notes");
    ASSERT_TRUE(kept);
    // Two conditions in one: the step did not fail, and it produced a row.
    const auto row = (*kept)->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*kept)->text(0), "kept");
}

}  // namespace router_test
}  // namespace
}  // namespace corvane::cloud::testing
