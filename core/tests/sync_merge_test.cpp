#include "core/sync/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/time.hpp"

namespace corvane::core::sync::merge {
namespace {
namespace sync_merge_test {

using vault::Field;
using vault::Section;
using vault::VaultItem;
using Edit = std::function<void(VaultItem&)>;

// The time of the merges whose time no case looks at: the real one.
common::Timestamp now() { return common::SystemClock().now(); }

VaultItem base_item() {
    VaultItem item = VaultItem::create(vault::ItemType::Login, common::SecretString("Mail"), now());
    item.created_at = common::Timestamp{1'700'000'000, 0};
    item.updated_at = item.created_at;
    auto section = Section::create("main", "Details");
    section.add_field(Field::text("a", "Username", "ada"));
    section.add_field(Field::password("b", "Password", "hunter2"));
    item.sections.push_back(std::move(section));
    item.sections.push_back(Section::create("extra", "Extra"));
    item.notes = common::SecretString("base notes");
    item.tags = {"work"};
    return item;
}

// A copy of `base` changed by `edit`, with `base` as its newest snapshot.
VaultItem derived(const VaultItem& base, const Edit& edit, std::int64_t when) {
    VaultItem item = base;
    edit(item);
    item.updated_at = common::Timestamp{when, 0};
    VaultItem snapshot = base;
    snapshot.history.clear();
    item.history.push_back({vault::serialize(snapshot), base.updated_at});
    return item;
}

std::vector<Field>& fields(VaultItem& item, std::size_t section = 0) {
    return item.sections[section].fields;
}
Edit none() {
    return [](VaultItem&) {};
}
Edit rename(std::string name) {
    return [name](VaultItem& i) { i.name = common::SecretString(name); };
}
Edit set_notes(std::string notes) {
    return [notes](VaultItem& i) { i.notes = common::SecretString(notes); };
}
Edit set_value(std::size_t index, std::string value) {
    return [=](VaultItem& i) { fields(i)[index].value = common::SecretString(value); };
}
Edit set_label(std::size_t index, std::string label) {
    return [=](VaultItem& i) { fields(i)[index].label = label; };
}
Edit add_field(std::string id, std::string value) {
    return [=](VaultItem& i) { fields(i).push_back(Field::text(id, id, value)); };
}
Edit erase_field(std::string id) {
    return
        [=](VaultItem& i) { std::erase_if(fields(i), [&](const Field& f) { return f.id == id; }); };
}
Edit swap_fields() {
    return [](VaultItem& i) { std::swap(fields(i)[0], fields(i)[1]); };
}
Edit then(Edit first, Edit second) {
    return [=](VaultItem& i) {
        first(i);
        second(i);
    };
}

struct Case {
    const char* name;
    Edit local;
    Edit remote;
    std::optional<Edit> expected;  // applied to the base; none: no merge
};

TEST(SyncMergeTest, ThreeWayRulesOverOneSharedBase) {
    const Case cases[] = {
        {"local name, remote notes", rename("Local"), set_notes("remote notes"),
         then(rename("Local"), set_notes("remote notes"))},
        {"both renamed differently", rename("L"), rename("R"), std::nullopt},
        {"identical rename", rename("Same"), rename("Same"), rename("Same")},
        {"only remote changed", none(), set_notes("r"), set_notes("r")},
        {"different fields of one section", set_value(0, "lovelace"), set_value(1, "s3cret"),
         then(set_value(0, "lovelace"), set_value(1, "s3cret"))},
        {"one field, value and label", set_value(1, "x"), set_label(1, "PIN"), std::nullopt},
        {"one field, identical edit", set_value(1, "same"), set_value(1, "same"),
         set_value(1, "same")},
        {"fields added on both sides", add_field("x", "1"), add_field("y", "2"),
         then(add_field("x", "1"), add_field("y", "2"))},
        {"local reorders, remote appends", swap_fields(), add_field("y", "2"),
         then(swap_fields(), add_field("y", "2"))},
        {"each side deletes a different field", erase_field("a"), erase_field("b"), std::nullopt},
        {"local deletes an unchanged field", erase_field("a"), none(), erase_field("a")},
        {"local deletes, remote edits that field", erase_field("a"), set_value(0, "edited"),
         std::nullopt},
        {"same new field, same content", add_field("x", "1"), add_field("x", "1"),
         add_field("x", "1")},
        {"same new field, different content", add_field("x", "1"), add_field("x", "2"),
         std::nullopt},
        {"remote deletes a section the local side left alone", set_value(0, "l"),
         [](VaultItem& i) { i.sections.pop_back(); },
         then(set_value(0, "l"), [](VaultItem& i) { i.sections.pop_back(); })},
        {"remote deletes a section the local side edited",
         [](VaultItem& i) { fields(i, 1).push_back(Field::text("n", "N", "v")); },
         [](VaultItem& i) { i.sections.pop_back(); }, std::nullopt},
        {"section label and section fields on different sides",
         [](VaultItem& i) { i.sections[0].label = "Account"; }, add_field("y", "2"),
         then([](VaultItem& i) { i.sections[0].label = "Account"; }, add_field("y", "2"))},
        {"tags changed on both sides", [](VaultItem& i) { i.tags.push_back("home"); },
         [](VaultItem& i) { i.tags.push_back("bank"); }, std::nullopt},
        {"tags changed on one side", [](VaultItem& i) { i.tags = {"home"}; }, rename("R"),
         then([](VaultItem& i) { i.tags = {"home"}; }, rename("R"))},
        {"passkey data changed on both sides",
         [](VaultItem& i) {
             i.passkey_data = common::json::to_secret(Json{{"rp", "a"}, {"k", 1}});
         },
         [](VaultItem& i) {
             i.passkey_data = common::json::to_secret(Json{{"rp", "a"}, {"n", 2}});
         },
         std::nullopt},
        {"folder moved on one side, favourite on the other",
         [](VaultItem& i) {
             i.folder_id = common::Uuid::parse("6f1c1c1e-8d4b-4f7e-9a51-0c2d3e4f5a6b").value();
         },
         [](VaultItem& i) { i.favorite = true; },
         then(
             [](VaultItem& i) {
                 i.folder_id = common::Uuid::parse("6f1c1c1e-8d4b-4f7e-9a51-0c2d3e4f5a6b").value();
             },
             [](VaultItem& i) { i.favorite = true; })},
        {"field without id, changed by one side",
         [](VaultItem& i) { fields(i).push_back(Field::text("", "Loose", "v")); }, rename("R"),
         then([](VaultItem& i) { fields(i).push_back(Field::text("", "Loose", "v")); },
              rename("R"))},
        {"field without id, both sides changed the array",
         [](VaultItem& i) { fields(i).push_back(Field::text("", "Loose", "v")); },
         add_field("y", "2"), std::nullopt},
        {"repeated field id, both sides changed the array", add_field("a", "dup"),
         add_field("y", "2"), std::nullopt},
    };
    const VaultItem base = base_item();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto local = derived(base, c.local, 1'700'000'100);
        const auto remote = derived(base, c.remote, 1'700'000'200);
        const auto merged = merge_items(local, remote, now());
        if (!c.expected) {
            EXPECT_FALSE(merged.has_value());
            continue;
        }
        ASSERT_TRUE(merged.has_value());
        VaultItem expected = base;
        (*c.expected)(expected);
        EXPECT_EQ(state(*merged), state(expected));
    }
}

// The merge combines the items member by member; a member it did not know of
// would silently keep the local value. The state must hold exactly the members
// it merges, so that a new one fails here before it can lose a remote change.
TEST(SyncMergeTest, TheStateHoldsExactlyTheMembersTheMergeCombines) {
    const auto value =
        state(VaultItem::create(vault::ItemType::Login, common::SecretString("x"), now()));
    ASSERT_TRUE(value && value->is_object());
    std::vector<std::string> keys;
    for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "favorite", "folder_id", "id",
                                              "item_type", "name", "notes", "passkey_data",
                                              "schema_version", "sections", "tags"}));
}

TEST(SyncMergeTest, FieldsAddedOnBothSidesKeepLocalThenRemoteOrder) {
    const VaultItem base = base_item();
    const auto merged = merge_items(derived(base, add_field("x", "1"), 1),
                                    derived(base, add_field("y", "2"), 2), now());
    ASSERT_TRUE(merged.has_value());
    std::vector<std::string> ids;
    for (const auto& f : merged->sections[0].fields) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "x", "y"}));

    const auto reordered =
        merge_items(derived(base, swap_fields(), 1), derived(base, add_field("y", "2"), 2), now());
    ASSERT_TRUE(reordered.has_value());
    ids.clear();
    for (const auto& f : reordered->sections[0].fields) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "y"}));
}

TEST(SyncMergeTest, RefusesPairsWithoutCommonGround) {
    const VaultItem base = base_item();
    const auto local = derived(base, rename("L"), 1);

    VaultItem other_id = derived(base, set_notes("r"), 2);
    other_id.id = common::Uuid::new_v4();
    EXPECT_FALSE(merge_items(local, other_id, now()));

    VaultItem other_schema = derived(base, set_notes("r"), 2);
    other_schema.schema_version = 2;
    EXPECT_FALSE(merge_items(local, other_schema, now()));

    // The remote copy descends from a state the local copy never had.
    const auto unrelated = derived(derived(base, set_notes("elsewhere"), 1), rename("R"), 2);
    VaultItem remote = unrelated;
    remote.history.erase(remote.history.begin());
    EXPECT_FALSE(merge_items(local, remote, now()));
}

TEST(SyncMergeTest, SkipsHistoryEntriesOfOtherItemsAndUnreadableOnes) {
    const VaultItem base = base_item();
    auto local = derived(base, rename("L"), 1);
    auto remote = derived(base, set_notes("r"), 2);
    VaultItem stranger = base;
    stranger.id = common::Uuid::new_v4();
    // Newer than the real snapshot, so they are looked at first and must be skipped.
    remote.history.push_back({vault::serialize(stranger), {}});
    remote.history.push_back({common::SecretString("{not json"), {}});
    EXPECT_EQ(ancestors(remote).size(), 2u);
    const auto merged = merge_items(local, remote, now());
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->name.view(), "L");
    EXPECT_EQ(merged->notes.view(), "r");
}

TEST(SyncMergeTest, LocalEqualToARemoteStateYieldsTheRemoteState) {
    const VaultItem base = base_item();
    const auto remote = derived(base, rename("R"), 2);
    VaultItem local = base;  // the local copy is the remote copy's snapshot
    const auto merged = merge_items(local, remote, now());
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(state(*merged), state(remote));
}

TEST(SyncMergeTest, BaseIsTheNewestLocalStateTheRemoteSideHas) {
    // Local ancestors [L0, L1, L2, L3]; remote ancestors [R0, R1 = L2, R2 = L3].
    const VaultItem s3 = base_item();
    const auto s2 = derived(s3, set_notes("x"), 1);
    const auto l1 = derived(s2, set_value(0, "grace"), 2);
    const auto l0 = derived(l1, rename("b"), 3);
    const auto r0 = derived(s2, set_value(1, "new-pw"), 4);
    // Base L2: the remote password change and both local changes meet.
    const auto merged = merge_items(l0, r0, now());
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->name.view(), "b");
    EXPECT_EQ(merged->notes.view(), "x");
    EXPECT_EQ(merged->sections[0].fields[0].value.view(), "grace");
    EXPECT_EQ(merged->sections[0].fields[1].value.view(), "new-pw");
}

// A side that came back to an earlier state meets the other side's lineage in the
// wrong order: the state both have is only equal, not the shared version, so the
// pair is not merged (merged from it, the change back would count as no change).
TEST(SyncMergeTest, LineagesThatCrossAreLeftForTheUser) {
    const VaultItem s0 = base_item();
    const auto s1 = derived(s0, add_field("x1", "t17"), 1);
    const struct {
        const char* what;
        VaultItem local;
        VaultItem remote;
    } cases[] = {
        // Local removed the field again: its state equals s0, which the remote side
        // had before s1.
        {"a local removal back to an earlier state", derived(s1, erase_field("x1"), 2),
         derived(s1, set_value(2, "t75"), 3)},
        // Local ancestors [L0, L1, L2]; remote [R0 = L2, R1 = L1]: the remote side set
        // the notes back.
        {"a remote change back", derived(derived(s0, set_notes("y"), 1), rename("b"), 2),
         derived(derived(s0, set_notes("y"), 1), set_notes("base notes"), 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(merge_items(c.local, c.remote, now()).has_value());
    }
}

TEST(SyncMergeTest, ResultRecordsTheRemoteSideAfterTheLocalHistoryAndTakesTheMergeTime) {
    const common::FakeClock clock(common::Timestamp{1'800'000'000, 5});
    const VaultItem base = base_item();
    auto local = derived(base, rename("L"), 1);
    auto remote = derived(base, set_notes("r"), 2);
    VaultItem older = base;
    older.notes = common::SecretString("remote-only snapshot");
    remote.history.insert(remote.history.begin(), {vault::serialize(older), {}});
    const auto merged = merge_items(local, remote, clock.now());
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->history.size(), local.history.size() + 1);
    EXPECT_TRUE(std::equal(local.history.begin(), local.history.end(), merged->history.begin()));
    const auto snapshot = vault::deserialize(merged->history.back().data.view()).value();
    EXPECT_TRUE(same_state(snapshot, remote));
    EXPECT_TRUE(snapshot.history.empty());
    EXPECT_EQ(merged->history.back().timestamp, remote.updated_at);
    EXPECT_EQ(merged->updated_at, (common::Timestamp{1'800'000'000, 5}));

    // A remote side equal to the result (the local side had nothing to add) is not
    // recorded again.
    const auto forward = merge_items(base, derived(base, rename("F"), 3), now());
    ASSERT_TRUE(forward.has_value());
    EXPECT_EQ(forward->history.size(), base.history.size());
}

// Each device edits the merged item's history further; the next merge must start
// from the side it shares with the other, not from the older common snapshot.
TEST(SyncMergeTest, TheNextMergeAfterAMergeFindsTheTrueBase) {
    const VaultItem base = base_item();
    // Device A added a field and changed the password; device B renamed the item.
    const auto a = derived(base, then(add_field("pin", "1234"), set_value(1, "new-pw")), 1);
    const auto b = derived(base, rename("B"), 2);
    // B merged both and pushed the result.
    const auto merged = merge_items(b, a, now());
    ASSERT_TRUE(merged.has_value());
    const struct {
        const char* what;
        Edit edit;
        std::function<void(const VaultItem&)> expect;
    } cases[] = {
        {"a field removed after the merge stays removed", erase_field("pin"),
         [](const VaultItem& m) {
             for (const auto& f : m.sections[0].fields) EXPECT_NE(f.id, "pin");
         }},
        {"a change back to the earlier value is kept", set_value(1, "hunter2"),
         [](const VaultItem& m) { EXPECT_EQ(m.sections[0].fields[1].value.view(), "hunter2"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Device A, before pulling the merged item, edits its own copy again.
        const auto a_again = derived(a, c.edit, 3);
        // A's push is refused; A merges its copy with the service's merged one.
        const auto next = merge_items(a_again, *merged, now());
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->name.view(), "B");
        c.expect(*next);
    }
}

TEST(SyncMergeTest, AVersionAlreadyReplacedIsARollbackUnlessItDescendsFromTheLocalOne) {
    const VaultItem base = base_item();
    const auto local = derived(base, set_value(1, "new-pw"), 1);
    // The service serves the old version again, with any revision.
    EXPECT_TRUE(is_rollback(local, base));
    // Another device saw the new version, then changed the password back.
    EXPECT_FALSE(is_rollback(local, derived(local, set_value(1, "hunter2"), 2)));
    // A newer version, the same state, and a version of another lineage are not.
    EXPECT_FALSE(is_rollback(local, derived(local, rename("newer"), 3)));
    EXPECT_FALSE(is_rollback(local, local));
    EXPECT_FALSE(is_rollback(local, derived(base, rename("elsewhere"), 4)));
    // History and change time are no part of the state.
    auto same = local;
    same.history.clear();
    same.updated_at = common::Timestamp{99, 0};
    EXPECT_TRUE(same_state(local, same));
    EXPECT_FALSE(same_state(local, base));
}

TEST(SyncMergeTest, PasskeyDataNumbersCompareByValueWhenFindingTheBase) {
    VaultItem base = base_item();
    base.passkey_data = common::json::to_secret(Json{{"count", 1}});
    VaultItem same_base = base;
    same_base.passkey_data = common::json::to_secret(Json{{"count", 1.0}});
    const auto merged =
        merge_items(derived(base, rename("L"), 1), derived(same_base, set_notes("r"), 2), now());
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->name.view(), "L");
    EXPECT_EQ(merged->notes.view(), "r");
}

TEST(SyncMergeTest, MergeOptionalRulesOnPlainValues) {
    const Json b = 1, l = 2, r = 3;
    EXPECT_EQ(merge_optional(nullptr, nullptr, nullptr, "x").kind, Outcome::Kind::Absent);
    EXPECT_EQ(merge_optional(nullptr, nullptr, &r, "x").value, r);
    EXPECT_EQ(merge_optional(&b, nullptr, &b, "x").kind, Outcome::Kind::Absent);
    EXPECT_EQ(merge_optional(&b, nullptr, &r, "x").kind, Outcome::Kind::Conflict);
    EXPECT_EQ(merge_optional(&b, &l, nullptr, "x").kind, Outcome::Kind::Conflict);
    EXPECT_EQ(merge_optional(nullptr, &l, &r, "x").kind, Outcome::Kind::Conflict);
    EXPECT_EQ(merge_optional(&b, &l, &r, "x").kind, Outcome::Kind::Conflict);
    // Objects merge member by member, except at passkey_data and field objects.
    const Json ob = {{"p", 1}, {"q", 1}}, ol = {{"p", 2}, {"q", 1}}, orr = {{"p", 1}, {"q", 2}};
    EXPECT_EQ(merge_optional(&ob, &ol, &orr, "").value, (Json{{"p", 2}, {"q", 2}}));
    EXPECT_EQ(merge_optional(&ob, &ol, &orr, "passkey_data").kind, Outcome::Kind::Conflict);
    EXPECT_EQ(merge_optional(&ob, &ol, &orr, "sections.fields").kind, Outcome::Kind::Conflict);
    EXPECT_EQ(merge_optional(&ob, &ol, &orr, "notes").value, (Json{{"p", 2}, {"q", 2}}));
    // Arrays are keyed only under sections and fields.
    const Json ab = Json::array(), al = Json::array({{{"id", "x"}}}),
               ar = Json::array({{{"id", "y"}}});
    EXPECT_EQ(merge_optional(&ab, &al, &ar, "sections").value.size(), 2u);
    EXPECT_EQ(merge_optional(&ab, &al, &ar, "tags").kind, Outcome::Kind::Conflict);
}

TEST(SyncMergeTest, KeyedAndOrderRejectBadIds) {
    EXPECT_TRUE(keyed(Json::array())->empty());
    EXPECT_FALSE(keyed(Json::array({{{"id", ""}}})));
    EXPECT_FALSE(keyed(Json::array({{{"id", 3}}})));
    EXPECT_FALSE(keyed(Json::array({{{"id", "a"}}, {{"id", "a"}}})));
    EXPECT_EQ(*order(Json::array({{{"id", "b"}}, {{"id", "a"}}})),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(order(Json::array({{{"name", "a"}}})));
}

}  // namespace sync_merge_test
}  // namespace
}  // namespace corvane::core::sync::merge
