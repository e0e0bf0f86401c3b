// A conflict resolved by the user on one device, both ways: the side not kept is in
// the item's history on both devices, so it can still be taken back on either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/client_tests/sync_fixture.hpp"

namespace corvane::cloud {
namespace {
namespace conflict_history_test {

class ConflictHistoryTest : public testing::TwoDevicesTest {
protected:
    // The passwords of the item's history entries, oldest first.
    static std::vector<std::string> history_passwords(const vault::VaultItem& item) {
        std::vector<std::string> out;
        for (const auto& entry : item.history) {
            auto earlier = vault::deserialize(entry.data.bytes());
            // A broken entry fails the test but does not end it: ASSERT_ needs a function that
            // returns void and this one returns a value, so the entry is left out and the rest are
            // still read.
            EXPECT_TRUE(earlier);
            if (earlier) out.push_back(field(*earlier, "password"));
        }
        return out;
    }
};

TEST_F(ConflictHistoryTest, TheVersionNotKeptIsInTheHistoryOnBothDevices) {
    struct Case {
        const char* keep;
        const char* kept;
        const char* other;
    };
    // The resolution happens on b, so "local" means b's password and "remote" the one a pushed:
    // keeping local leaves from-b in the item and from-a in its history. Each case saves an item
    // of its own, so the second starts without the first one's history.
    for (const Case& c : {Case{"local", "from-b", "from-a"}, Case{"remote", "from-a", "from-b"}}) {
        SCOPED_TRACE(c.keep);
        auto item = save(*a, login(std::string("Bank ") + c.keep));
        ASSERT_TRUE(sync(*a));
        ASSERT_TRUE(sync(*b));
        auto on_a = a->item(item.id).value();
        set_field(on_a, "password", "from-a");
        save(*a, on_a);
        auto on_b = b->item(item.id).value();
        set_field(on_b, "password", "from-b");
        save(*b, on_b);
        // The order matters: a's edit must be at the service before b syncs, so that b meets it
        // with its own unsynced edit of the same field. That is the one conflict counted below.
        ASSERT_TRUE(sync(*a));
        auto left = sync(*b);
        ASSERT_TRUE(left) << left.error().message();
        ASSERT_EQ(left->conflicts, 1u);

        ASSERT_TRUE(b->manager->resolve_conflict_if_unchanged(item.id.to_string(), c.keep,
                                                              std::nullopt, std::nullopt));
        auto pushed = sync(*b);
        ASSERT_TRUE(pushed) << pushed.error().message();
        EXPECT_EQ(pushed->conflicts, 0u);
        EXPECT_EQ(b->pending(), 0u);
        auto pulled = sync(*a);
        ASSERT_TRUE(pulled) << pulled.error().message();
        EXPECT_EQ(pulled->conflicts, 0u);

        for (testing::SyncDevice* device : {a.get(), b.get()}) {
            SCOPED_TRACE(device->name);
            const auto now = device->item(item.id).value();
            EXPECT_EQ(field(now, "password"), c.kept);
            const auto earlier = history_passwords(now);
            // Stops here when the history is empty, since back() on an empty vector is undefined.
            // back() is the newest entry.
            ASSERT_FALSE(earlier.empty());
            EXPECT_EQ(earlier.back(), c.other);
        }
        EXPECT_TRUE(a->conflicts().empty());
        EXPECT_TRUE(b->conflicts().empty());
    }
}

}  // namespace conflict_history_test
}  // namespace
}  // namespace corvane::cloud
