/*
 * Checks the local health report of a vault: which logins are listed as weak, reused, on plain
 * http or lacking a one-time code, and the score that follows. Compact specs are turned into vault
 * items, passed to check_local, and the report is folded into one line of text that a table can
 * compare whole. Further tests cover the score's floor, a vault of 2500 items, the order of items
 * with equal names, and the JSON form in both key orders. The expected scores rest on fixture
 * passwords whose strength has a test of its own.
 */
#include "core/health/health_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "core/password/strength.hpp"

namespace corvane::core::health {
namespace {
namespace health_report_test {

using vault::FieldType;
using vault::ItemType;

// Scores on the strength estimator, checked below, that the cases rely on.
constexpr std::string_view kScore0 = "password";
// Weak, but not the lowest score. Placed before kScore0 in one item, it shows that the issue
// carries the lowest score and not the first one found.
constexpr std::string_view kScore2 = "bluefish42";
// The strong passwords need only reach the weak threshold; their exact scores don't matter. They
// must differ from one another, since the cases use them to form separate reuse groups.
constexpr std::string_view kStrong = "vH7#qLz!9mWt$2Rk";
constexpr std::string_view kStrong2 = "correct horse battery staple";
constexpr std::string_view kStrong3 = "Gq8$wN2!rTz5@kLp";

struct F {
    FieldType type;
    std::string value;
};

// The type comes last with a default, so a case names it only for an item that is not a login.
struct ItemSpec {
    std::string name;
    std::vector<F> fields;
    ItemType type = ItemType::Login;
};

// The number goes into the last byte of the id and the other bytes keep their defaults, so ids in
// a small vault differ and rise with position.
vault::VaultItem make(const ItemSpec& spec, std::uint8_t n) {
    vault::VaultItem item;
    item.id.bytes[15] = n;
    item.item_type = spec.type;
    item.name = std::string_view(spec.name);
    // Two sections, so that fields are read across sections.
    vault::Section first = vault::Section::create("a", "A");
    vault::Section second = vault::Section::create("b", "B");
    // Fields alternate between the sections: with three, numbers 0 and 2 land in A and number 1 in
    // B. Two passwords side by side in a spec are therefore read from different sections.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        vault::Field field;
        field.id = "f" + std::to_string(i);
        field.field_type = spec.fields[i].type;
        field.value = std::string_view(spec.fields[i].value);
        (i % 2 == 0 ? first : second).add_field(std::move(field));
    }
    item.sections = {std::move(first), std::move(second)};
    return item;
}

// Ids start at 1 and are cut to one byte, so the 257th item has the same id as the first. Tests on
// vaults that large must tell items apart by name.
std::vector<vault::VaultItem> make_all(const std::vector<ItemSpec>& specs) {
    std::vector<vault::VaultItem> items;
    for (std::size_t i = 0; i < specs.size(); ++i)
        items.push_back(make(specs[i], static_cast<std::uint8_t>(i + 1)));
    return items;
}

// With details on, an issue without one prints "-", so a missing detail can't pass for a score of
// 0: "a:-" against "a:0". The opening bracket is already in the string, hence a size above 1 means
// that an entry came before and a comma is due.
std::string names(const std::vector<HealthIssue>& issues, bool with_detail) {
    std::string out = "[";
    for (const auto& issue : issues) {
        if (out.size() > 1) out += ",";
        out += issue.item_name.view();
        if (with_detail) out += ":" + (issue.detail ? std::to_string(*issue.detail) : "-");
    }
    return out + "]";
}

// The report in one line: the score, each list by item name (with details for
// weak and reused), and the groups.
std::string summary(const HealthReport& r) {
    std::string groups = "[";
    for (const auto& group : r.reused_groups) {
        if (groups.size() > 1) groups += ",";
        groups += "(";
        for (std::size_t i = 0; i < group.items.size(); ++i) {
            if (i != 0) groups += " ";
            groups += group.items[i].item_name.view();
        }
        groups += ")";
    }
    groups += "]";
    // The compromised list is mentioned only when it has entries. No expected text in the table
    // contains the mark, so each case also requires that the local check leaves that list empty.
    return "score=" + std::to_string(r.score) + " weak=" + names(r.weak, true) +
           " reused=" + names(r.reused, true) + " groups=" + groups +
           " insecure=" + names(r.insecure_sites, false) + " no2fa=" + names(r.missing_2fa, false) +
           (r.compromised.empty() ? "" : " compromised!");
}

F pw(std::string_view value) { return {FieldType::Password, std::string(value)}; }
F url(std::string_view value) { return {FieldType::Url, std::string(value)}; }
F totp(std::string_view value) { return {FieldType::Totp, std::string(value)}; }
// Given to logins whose case is about something else, to keep them out of the no2fa list.
const F kCode = totp("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");

// Should the strength estimator change its ratings, this test fails and points at the fixtures,
// where the table alone would look like a fault in the report.
TEST(HealthReport, FixturePasswordsHaveTheirScores) {
    EXPECT_EQ(password::evaluate_strength(kScore0).score, 0);
    EXPECT_EQ(password::evaluate_strength(kScore2).score, 2);
    EXPECT_GE(password::evaluate_strength(kStrong).score, kWeakBelowScore);
    EXPECT_GE(password::evaluate_strength(kStrong2).score, kWeakBelowScore);
    EXPECT_GE(password::evaluate_strength(kStrong3).score, kWeakBelowScore);
}

TEST(HealthReport, TableOfVaults) {
    struct Case {
        const char* what;
        std::vector<ItemSpec> items;
        std::string expected;
    };
    // The tail of a report without findings, to be put after a score.
    const std::string none = " weak=[] reused=[] groups=[] insecure=[] no2fa=[]";
    // Each item costs 3 points for a weak password, 2 for a reused one and 1 for plain http, once
    // per kind; a missing one-time code costs nothing. In the last case z and a have all of these:
    // 100 - 2*3 - 2*2 - 2*1 = 88. The weak, insecure and no2fa lists follow the vault's order, the
    // reused list goes by name, and groups run from the largest down, then by the name of their
    // first item.
    const Case cases[] = {
        {"empty vault", {}, "score=100" + none},
        {"only other kinds, weak, reused and http inside",
         {{"note", {pw(kScore0), url("http://a.example")}, ItemType::SecureNote},
          {"server", {pw(kScore0)}, ItemType::Server}},
         "score=100" + none},
        {"a bare login only lacks a one-time code",
         {{"bare", {}}},
         "score=100 weak=[] reused=[] groups=[] insecure=[] no2fa=[bare]"},
        {"two weak fields give one issue with the lowest score, one penalty",
         {{"a", {pw(kScore2), pw(kScore0), kCode}}},
         "score=97 weak=[a:0] reused=[] groups=[] insecure=[] no2fa=[]"},
        {"weak detail is the weak field's score beside a strong one",
         {{"a", {pw(kStrong), pw(kScore2), kCode}}},
         "score=97 weak=[a:2] reused=[] groups=[] insecure=[] no2fa=[]"},
        {"an empty password is neither weak nor shared",
         {{"a", {pw(""), kCode}}, {"b", {pw(""), kCode}}},
         "score=100" + none},
        {"two share a password, a third has its own",
         {{"a", {pw(kStrong), kCode}}, {"b", {pw(kStrong), kCode}}, {"c", {pw(kStrong2), kCode}}},
         "score=96 weak=[] reused=[a:2,b:2] groups=[(a b)] insecure=[] no2fa=[]"},
        {"one item holding a password twice is no group",
         {{"a", {pw(kStrong), pw(kStrong), kCode}}},
         "score=100" + none},
        {"an item counts once in a group even with the password twice",
         {{"a", {pw(kStrong), pw(kStrong), kCode}}, {"b", {pw(kStrong), kCode}}},
         "score=96 weak=[] reused=[a:2,b:2] groups=[(a b)] insecure=[] no2fa=[]"},
        {"in a group of two and of three: one issue with the larger size",
         {{"x", {pw(kStrong), pw(kStrong2), kCode}},
          {"p", {pw(kStrong), kCode}},
          {"q", {pw(kStrong2), kCode}},
          {"r", {pw(kStrong2), kCode}}},
         "score=92 weak=[] reused=[p:2,q:3,r:3,x:3] groups=[(q r x),(p x)] insecure=[] no2fa=[]"},
        {"groups of one size come by their first name",
         {{"d", {pw(kStrong), kCode}},
          {"c", {pw(kStrong), kCode}},
          {"b", {pw(kStrong2), kCode}},
          {"a", {pw(kStrong2), kCode}}},
         "score=92 weak=[] reused=[a:2,b:2,c:2,d:2] groups=[(a b),(c d)] insecure=[] no2fa=[]"},
        {"a secure note with a login's password does not share it",
         {{"login", {pw(kStrong), kCode}}, {"note", {pw(kStrong)}, ItemType::SecureNote}},
         "score=100" + none},
        {"capital B sorts before small b",
         {{"b", {pw(kStrong), kCode}}, {"B", {pw(kStrong), kCode}}},
         "score=96 weak=[] reused=[B:2,b:2] groups=[(B b)] insecure=[] no2fa=[]"},
        {"plain http in any case, after white space; one penalty per item",
         {{"space", {url(" \tHttp://a.example"), kCode}},
          {"upper", {url("HTTP://A.EXAMPLE"), url("http://b.example"), kCode}},
          {"bare", {url("http://"), kCode}},
          {"https", {url("https://a.example"), kCode}},
          {"short", {url("http:/"), kCode}},
          {"ftp", {url("ftp://a.example"), kCode}},
          {"nbsp", {url("\u00a0http://a.example"), kCode}}},
         "score=96 weak=[] reused=[] groups=[] insecure=[space,upper,bare,nbsp] no2fa=[]"},
        {"a one-time field of white space is no second factor",
         {{"blank", {totp(" \t ")}}, {"empty", {totp("")}}, {"set", {totp(" JBSWY3DP ")}}},
         "score=100 weak=[] reused=[] groups=[] insecure=[] no2fa=[blank,empty]"},
        {"lists keep the vault's order; every penalty together",
         {{"z", {pw(kScore0), url("http://z.example")}},
          {"m", {pw(kStrong3), kCode}},
          {"a", {pw(kScore0), url("http://a.example")}}},
         "score=88 weak=[z:0,a:0] reused=[a:2,z:2] groups=[(a z)] insecure=[z,a] no2fa=[z,a]"},
    };
    for (const auto& c : cases) {
        const auto items = make_all(c.items);
        // One comparison covers score, members, order and details together; the case's description
        // identifies the row that failed.
        EXPECT_EQ(summary(check_local(items)), c.expected) << c.what;
    }
}

// Without the floor the score would be 100 - 170, or 70 below zero.
TEST(HealthReport, ScoreStopsAtZero) {
    // Thirty-four weak items sharing their password: 102 + 68 points of penalties.
    std::vector<ItemSpec> specs;
    for (int i = 0; i < 34; ++i) specs.push_back({"w" + std::to_string(i), {pw(kScore0), kCode}});
    const auto report = check_local(make_all(specs));
    EXPECT_EQ(report.score, 0u);
    EXPECT_EQ(report.weak.size(), 34u);
    EXPECT_EQ(report.reused.size(), 34u);
    // Asserted, since the next line indexes the first group.
    ASSERT_EQ(report.reused_groups.size(), 1u);
    EXPECT_EQ(report.reused_groups[0].items.size(), 34u);
    // For a reused password the detail is the size of the group, here all 34 items. Sorted by
    // bytes the names begin w0, w1, w10, which is why the check below looks at index 2.
    EXPECT_EQ(report.reused[0].detail, 34u);
    // By name bytes: "w10" before "w2".
    EXPECT_EQ(report.reused[2].item_name.view(), "w10");
}

TEST(HealthReport, ALargeVaultIsRatedPasswordByPassword) {
    // Enough distinct passwords for the estimates to be spread over threads: each
    // item's weak detail is still its own password's score.
    std::vector<ItemSpec> specs;
    // The five words take turns and each gets the item's number: bluefish0, summer1, up to
    // bluefish5 again. None of the words ends in a digit, so no two passwords are equal and the
    // reused list has to stay empty.
    const std::vector<std::string> words = {"bluefish", "summer", "dragon", "Tr0ub4dor&",
                                            "zebra-lamp"};
    for (int i = 0; i < 2500; ++i) {
        specs.push_back(
            {"item " + std::to_string(i),
             {pw(words[static_cast<std::size_t>(i) % words.size()] + std::to_string(i)), kCode}});
    }
    const auto items = make_all(specs);
    const auto report = check_local(items);
    // Index of the next weak entry expected. The report keeps the vault's order, so one pass over
    // the specs can follow it in step, even though the estimates may finish in another order.
    std::size_t next_weak = 0;
    for (const auto& spec : specs) {
        // The expected score comes from a direct call on this item's password, so a result stored
        // under the wrong item shows up as a wrong detail.
        const auto score = password::evaluate_strength(spec.fields[0].value).score;
        if (score >= kWeakBelowScore) continue;
        // Stops the test before it reads past the end if the report lists too few items.
        ASSERT_LT(next_weak, report.weak.size());
        EXPECT_EQ(report.weak[next_weak].item_name.view(), spec.name);
        EXPECT_EQ(report.weak[next_weak].detail, score) << spec.name;
        ++next_weak;
    }
    // Together with the assertion in the loop this makes the lists equally long: no weak item
    // missing, none added.
    EXPECT_EQ(next_weak, report.weak.size());
    // The words must yield both weak and strong passwords. If all fell on one side, the loop would
    // say nothing about telling them apart.
    EXPECT_GT(next_weak, 0u);
    EXPECT_LT(next_weak, specs.size());
    EXPECT_TRUE(report.reused.empty());
}

TEST(HealthReport, EqualNamesOrderByIdAndIssuesCarryTheirKinds) {
    // Same name: the id decides, in both the group and the reused list.
    auto items =
        make_all({{"same", {pw(kScore0), url("http://x.example")}}, {"same", {pw(kScore0)}}});
    // The ids differed only in their last byte, 1 and 2, which matches the vault's order. Raising
    // the first byte reverses the order by id, so a sort that ignored ids and merely kept the
    // input order would fail here.
    items[0].id.bytes[0] = 0xff;  // the first item now has the larger id
    const auto report = check_local(items);
    ASSERT_EQ(report.reused.size(), 2u);
    EXPECT_EQ(report.reused[0].item_id, items[1].id);
    EXPECT_EQ(report.reused_groups.at(0).items.at(0).item_id, items[1].id);

    // Weak issues stay in the vault's order, so this is the item with the changed id. The at()
    // calls turn an empty list into a failed test instead of an invalid read.
    const auto& weak = report.weak.at(0);
    EXPECT_EQ(weak.severity, Severity::Warning);
    EXPECT_EQ(weak.kind, HealthIssueKind::Weak);
    EXPECT_EQ(report.reused[0].severity, Severity::Warning);
    EXPECT_EQ(report.reused[0].kind, HealthIssueKind::Reused);
    EXPECT_EQ(report.insecure_sites.at(0).severity, Severity::Warning);
    EXPECT_EQ(report.insecure_sites[0].kind, HealthIssueKind::InsecureSite);
    // Only weak and reused issues have a number to report; these two kinds leave the detail unset.
    EXPECT_EQ(report.insecure_sites[0].detail, std::nullopt);
    // Informational only, in line with the score, which loses nothing for a missing one-time code.
    EXPECT_EQ(report.missing_2fa.at(0).severity, Severity::Info);
    EXPECT_EQ(report.missing_2fa[0].kind, HealthIssueKind::Missing2fa);
    EXPECT_EQ(report.missing_2fa[0].detail, std::nullopt);
}

TEST(HealthReport, JsonHasEveryKeyAndSortsThemAsAGenericValue) {
    auto items = make_all({{"Ann", {url("http://a.example")}}});
    // A fixed id, so that the expected JSON can be written out in full.
    items[0].id = common::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f").value();
    const auto report = check_local(items);
    // In sorted order detail, item_id and item_name come before kind and severity, so the item's
    // two issues share this beginning and differ only in what follows.
    const std::string issue =
        R"({"detail":null,"item_id":"0a1b2c3d-0000-4000-8000-00000000000f","item_name":"Ann",)";
    const std::string sorted = R"({"compromised":[],"insecure_sites":[)" + issue +
                               R"("kind":"insecure_site","severity":"Warning"}],"missing_2fa":[)" +
                               issue +
                               R"("kind":"missing2fa","severity":"Info"}],"reused":[],)"
                               R"("reused_groups":[],"score":99,"weak":[]})";
    // Going through a generic value sorts the keys at every level, the issues inside the lists
    // included. Empty lists are still written, so a reader finds each key.
    EXPECT_EQ(common::json::write_secret(common::json::to_secret_value(report)).view(), sorted);

    // The record itself writes its members in order, and reads back equal.
    const auto text = common::json::write_secret(report);
    // Written directly, the report starts with its score and an issue with its item_id, unlike the
    // sorted form above, where compromised and detail lead.
    EXPECT_TRUE(text.view().starts_with(R"({"score":99,"compromised":[],"weak":[],"reused":[],)"
                                        R"("reused_groups":[],"insecure_sites":[{"item_id":)"))
        << text.view();
    const auto back = common::json::read<HealthReport>(text.view());
    // Asserted before the result is dereferenced below, with the parser's message shown on
    // failure.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, report);

    // A group and a weak detail, through the same writer.
    auto pair = make_all({{"a", {pw(kScore2), kCode}}, {"b", {pw(kScore2), kCode}}});
    // One password in two logins, itself weak with score 2, fills the weak list and a reuse group
    // at once, which the first report left empty.
    const auto shared =
        common::json::write_secret(common::json::to_secret_value(check_local(pair)));
    EXPECT_NE(shared.view().find(R"("detail":2,)"), std::string_view::npos) << shared.view();
    EXPECT_NE(shared.view().find(R"("reused_groups":[{"items":[{"item_id":)"),
              std::string_view::npos)
        << shared.view();
    // The severity is spelled "warning" here, while the writer produces "Warning". All the
    // report's keys are there, so the refusal shows that names of severities are matched with
    // their case.
    EXPECT_FALSE(common::json::read<HealthReport>(R"({"score":1,"compromised":[{"item_id":)"
                                                  R"("0a1b2c3d-0000-4000-8000-00000000000f",)"
                                                  R"("item_name":"x","severity":"warning",)"
                                                  R"("kind":"weak","detail":null}],"weak":[],)"
                                                  R"("reused":[],"reused_groups":[],)"
                                                  R"("insecure_sites":[],"missing_2fa":[]})"));
}

}  // namespace health_report_test
}  // namespace
}  // namespace corvane::core::health
