// What a malicious or broken service can do to a vault, one row per attack: the
// service in-process, its stored data rewritten or its answers scripted, in front of
// two real devices that both hold the same synced login.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/client_tests/sync_fixture.hpp"
#include "cloud/convert.hpp"
#include "common/json/json.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/sealed_blob.hpp"
#include "storage/database.hpp"

namespace corvane::cloud {
namespace {

using core::CoreError;
using testing::SyncDevice;
namespace sp = sync_protocol;

class TamperingTest;

struct Attack {
    const char* name;
    // What the service does once both devices hold `item`.
    std::function<void(TamperingTest&)> forge;
    // What must hold on device a after it synced with the forged service.
    std::function<void(TamperingTest&)> check;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class TamperingTest : public testing::TwoDevicesTest, public ::testing::WithParamInterface<Attack> {
public:
    void SetUp() override {
        testing::TwoDevicesTest::SetUp();
        if (HasFatalFailure()) return;
        item = save(*a, login("Mail"));
        other = save(*a, login("Bank"));
        ASSERT_TRUE(sync(*a));
        ASSERT_TRUE(sync(*b));
        ASSERT_TRUE(b->item(item.id));
        before_attack = a->item(item.id).value();
    }

    StoredItem stored(const common::Uuid& id) {
        const auto copies = server.vault(account.email).value();
        for (const auto& copy : copies.items) {
            if (copy.id == id) return copy;
        }
        ADD_FAILURE() << "no service copy of " << id.to_string();
        return {};
    }
    void write(StoredItem copy) {
        ASSERT_TRUE(server.write_as_other_device(account.email, {copy}));
    }
    // The next answer of `route`, scripted.
    template <class Message>
    void answer(Route route, const Message& message) {
        Injection injection;
        injection.status = 200;
        injection.body = common::json::write(message);
        server.inject(route, injection);
    }
    std::string password_on(SyncDevice& d) { return field(d.item(item.id).value(), "password"); }
    // b changes the password and pushes it; a is to receive it.
    void honest_edit_on_b(std::string_view password) {
        auto edited = b->item(item.id).value();
        set_field(edited, "password", password);
        save(*b, edited);
        ASSERT_TRUE(sync(*b));
    }
    std::vector<std::uint8_t> seal_name(std::string_view name) {
        return crypto::aead::encrypt(
                   account.symmetric_key,
                   std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))
            .value();
    }

    vault::VaultItem item;
    vault::VaultItem other;
    vault::VaultItem before_attack;
};

// The item stays listed with its own content on both devices, nothing waits for a
// review, and the next honest change replaces the service's copy and reaches it.
void kept_and_still_synced(TamperingTest& t) {
    for (SyncDevice* d : {t.a.get(), t.b.get()}) {
        auto synced = t.sync(*d);
        ASSERT_TRUE(synced) << synced.error().message();
        EXPECT_EQ(d->item(t.item.id).value().name.view(), "Mail");
        EXPECT_EQ(d->item_ids(false).size(), 2u);
    }
    ASSERT_NO_FATAL_FAILURE(t.honest_edit_on_b("after the attack"));
    ASSERT_TRUE(t.sync(*t.b));
    EXPECT_TRUE(t.b->conflicts().empty());
    EXPECT_EQ(t.b->pending(), 0u);
    ASSERT_TRUE(t.sync(*t.a));
    EXPECT_EQ(t.password_on(*t.a), "after the attack");
}

TEST_P(TamperingTest, IsRefused) {
    ASSERT_NO_FATAL_FAILURE(GetParam().forge(*this));
    GetParam().check(*this);
}

const Attack kAttacks[] = {
    {"ItemSwapWithAnotherItemsBlob",
     [](TamperingTest& t) {
         // The other item's sealed data and key under this item's id.
         StoredItem swapped = t.stored(t.other.id);
         swapped.id = t.item.id;
         t.write(swapped);
     },
     kept_and_still_synced},
    {"ItemSwapWithABlobOfAnotherAccount",
     [](TamperingTest& t) {
         // The very item, sealed under another account's vault key.
         const testing::SyncAccount stranger;
         const auto key = crypto::ItemKey::generate().value();
         StoredItem foreign = t.stored(t.item.id);
         auto data = key.encrypt(vault::serialize(t.item).bytes()).value();
         foreign.data.assign(data.begin(), data.end());
         auto wrapped = key.wrap(stranger.material.vault_key).value();
         foreign.enc_item_key = Bytes(wrapped.begin(), wrapped.end());
         t.write(foreign);
     },
     kept_and_still_synced},
    {"RollbackToAnOlderSealedVersionWithAHigherRevision",
     [](TamperingTest& t) {
         const StoredItem old_version = t.stored(t.item.id);
         ASSERT_NO_FATAL_FAILURE(t.honest_edit_on_b("new-password"));
         ASSERT_TRUE(t.sync(*t.a));
         ASSERT_EQ(t.password_on(*t.a), "new-password");
         t.write(old_version);
     },
     [](TamperingTest& t) {
         ASSERT_TRUE(t.sync(*t.a));
         EXPECT_EQ(t.password_on(*t.a), "new-password");
         // Not dropped either: the old version waits for the user's review.
         const auto conflicts = t.a->conflicts();
         ASSERT_EQ(conflicts.size(), 1u);
         ASSERT_TRUE(conflicts[0].remote);
         EXPECT_EQ(testing::TwoDevicesTest::field(*conflicts[0].remote, "password"), "hunter2");
         // Keeping the local copy puts it back at the service.
         ASSERT_TRUE(t.a->manager->resolve_conflict_if_unchanged(t.item.id.to_string(), "local",
                                                                 std::nullopt, std::nullopt));
         ASSERT_TRUE(t.sync(*t.a));
         ASSERT_TRUE(t.sync(*t.b));
         EXPECT_EQ(t.password_on(*t.b), "new-password");
     }},
    {"RollbackOfAFolderName",
     [](TamperingTest& t) {
         storage::FolderRecord folder{.id = common::Uuid::new_v4(),
                                      .name = "Old name",
                                      .parent_id = {},
                                      .created_at = common::now_utc()};
         ASSERT_TRUE(t.b->db([&](storage::Database& d) { return d.create_folder(folder); }));
         ASSERT_TRUE(t.sync(*t.b));
         ASSERT_TRUE(t.sync(*t.a));
         StoredFolder old_version;
         const auto copies = t.server.vault(t.account.email).value();
         for (const auto& f : copies.folders) {
             if (f.id == folder.id) old_version = f;
         }
         ASSERT_TRUE(
             t.b->db([&](storage::Database& d) { return d.rename_folder(folder.id, "New name"); }));
         ASSERT_TRUE(t.sync(*t.b));
         ASSERT_TRUE(t.sync(*t.a));
         // The old version again, as it was.
         sp::SyncPullResponse page;
         page.folders = {to_wire(old_version)};
         page.current_revision = copies.revision;
         t.answer(Route::SyncPull, page);
     },
     [](TamperingTest& t) {
         ASSERT_TRUE(t.sync(*t.a));
         ASSERT_EQ(t.a->folders().size(), 1u);
         EXPECT_EQ(t.a->folders()[0].name, "New name");
     }},
    {"EnvelopeClaimsFavouriteFolderAndChangeTime",
     [](TamperingTest& t) {
         storage::FolderRecord folder{.id = common::Uuid::new_v4(),
                                      .name = "Phishing",
                                      .parent_id = {},
                                      .created_at = common::now_utc()};
         ASSERT_TRUE(t.a->db([&](storage::Database& d) { return d.create_folder(folder); }));
         ASSERT_TRUE(t.sync(*t.a));
         StoredItem claimed = t.stored(t.item.id);
         claimed.favorite = true;
         claimed.folder_id = folder.id;
         claimed.updated_at = common::parse_rfc3339("2001-01-01T00:00:00Z").value();
         t.write(claimed);
     },
     [](TamperingTest& t) {
         ASSERT_TRUE(t.sync(*t.a));
         const auto shown = t.a->item(t.item.id).value();
         EXPECT_FALSE(shown.favorite);
         EXPECT_FALSE(shown.folder_id);
         EXPECT_EQ(shown.updated_at, t.before_attack.updated_at);
     }},
    {"DeletionDatedLongAgoIsNotPurgedAtOnce",
     [](TamperingTest& t) {
         StoredItem tombstone = t.stored(t.item.id);
         tombstone.deleted = true;
         tombstone.updated_at = common::parse_rfc3339("2000-01-01T00:00:00Z").value();
         t.write(tombstone);
     },
     [](TamperingTest& t) {
         const common::Timestamp before = common::now_utc();
         ASSERT_TRUE(t.sync(*t.a));
         // In the trash (restorable) for 30 days from now, whatever date was stated.
         EXPECT_EQ(t.a->item_ids(true), std::vector<common::Uuid>{t.item.id});
         EXPECT_GE(t.a->row(t.item.id)->updated_at, before);
         auto purged =
             t.a->db([](storage::Database& d) { return d.purge_old_deleted(30); }).value();
         EXPECT_EQ(purged, 0u);
         ASSERT_TRUE(t.a->session->restore_item(t.item.id));
         EXPECT_EQ(t.password_on(*t.a), "hunter2");
     }},
    {"FolderNameThatDoesNotOpen",
     [](TamperingTest& t) {
         const std::string text = "Your vault is locked: call +1 555 0100";
         StoredFolder forged{.id = common::Uuid::new_v4(),
                             .name = Bytes(text.begin(), text.end()),
                             .parent_id = {},
                             .revision = 0,
                             .updated_at = common::now_utc(),
                             .deleted = false};
         ASSERT_TRUE(t.server.write_as_other_device(t.account.email, {}, {forged}));
     },
     [](TamperingTest& t) {
         ASSERT_TRUE(t.sync(*t.a));
         ASSERT_EQ(t.a->folders().size(), 1u);
         EXPECT_EQ(t.a->folders()[0].name, "?");
     }},
    {"PushAnswerWithTheLargestRevision",
     [](TamperingTest& t) {
         auto edited = t.a->item(t.item.id).value();
         testing::TwoDevicesTest::set_field(edited, "password", "pushed");
         testing::TwoDevicesTest::save(*t.a, edited);
         t.answer(Route::SyncPush,
                  sp::SyncPushResponse{.accepted = {t.item.id},
                                       .conflicts = {},
                                       .new_revision = std::numeric_limits<std::int64_t>::max()});
     },
     [](TamperingTest& t) {
         auto refused = t.sync(*t.a);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(),
                   CoreError::invalid_input(std::string(core::sync::kRevisionOutOfRange)));
         EXPECT_EQ(t.a->pending(), 1u);
         // The next honest push lands, and the other device receives it.
         ASSERT_TRUE(t.sync(*t.a));
         EXPECT_EQ(t.a->pending(), 0u);
         ASSERT_TRUE(t.sync(*t.b));
         EXPECT_EQ(t.password_on(*t.b), "pushed");
     }},
    {"PullAnswerClaimingAFarRevision",
     [](TamperingTest& t) {
         sp::SyncPullResponse page;
         page.current_revision = 1'000'000'000'000;
         t.answer(Route::SyncPull, page);
     },
     [](TamperingTest& t) {
         const auto before = t.a->manager->get_local_revision().value();
         ASSERT_TRUE(t.sync(*t.a));
         EXPECT_EQ(t.a->manager->get_local_revision().value(), before);
         ASSERT_NO_FATAL_FAILURE(t.honest_edit_on_b("made after the claim"));
         ASSERT_TRUE(t.sync(*t.a));
         EXPECT_EQ(t.password_on(*t.a), "made after the claim");
     }},
    {"EndlessHasMore",
     [](TamperingTest& t) {
         t.a->manager->set_pull_limits_for_testing({.pages = 5, .rows = 100, .bytes = 1 << 20});
         for (std::int64_t n = 1; n <= 20; ++n) {
             sp::SyncPullResponse page;
             StoredItem junk = t.stored(t.other.id);
             junk.id = common::Uuid::new_v4();
             junk.revision = 1000 + n;
             page.items = {to_wire(junk)};
             page.current_revision = 5000;
             page.has_more = true;
             t.answer(Route::SyncPull, page);
         }
     },
     [](TamperingTest& t) {
         const auto before = t.a->manager->get_local_revision().value();
         t.server.clear_requests();
         auto stopped = t.sync(*t.a);
         ASSERT_FALSE(stopped);
         EXPECT_EQ(stopped.error(),
                   CoreError::invalid_input(std::string(core::sync::kPullTooLarge)));
         EXPECT_EQ(t.server.count(Route::SyncPull), 6u);
         EXPECT_EQ(t.a->item_ids(false).size(), 2u);
         EXPECT_EQ(t.a->manager->get_local_revision().value(), before);
     }},
    {"ErrorTextOfTenMegabytes",
     [](TamperingTest& t) {
         Injection injection;
         injection.status = 500;
         injection.body = R"({"message":")" + std::string(10 << 20, 'x') + R"("})";
         t.server.inject(Route::SyncPull, injection);
     },
     [](TamperingTest& t) {
         auto failed = t.sync(*t.a);
         ASSERT_FALSE(failed);
         // What the sync status and the command error carry is cut.
         EXPECT_LT(failed.error().message().size(), 300u);
         EXPECT_TRUE(failed.error().message().ends_with("..."));
         EXPECT_EQ(t.a->manager->status().last_error, failed.error().message());
     }},
    {"PushAnswerReportingAConflictOutsideTheRequest",
     [](TamperingTest& t) {
         auto edited = t.a->item(t.item.id).value();
         edited.notes = common::SecretString("a note");
         testing::TwoDevicesTest::save(*t.a, edited);
         // A "conflict" for the other item, which was not pushed, offering its old copy.
         const StoredItem server_copy = t.stored(t.other.id);
         t.answer(Route::SyncPush,
                  sp::SyncPushResponse{.accepted = {},
                                       .conflicts = {{.item_id = t.other.id,
                                                      .server_item = to_wire(server_copy),
                                                      .client_item = to_wire(server_copy),
                                                      .detected_at = common::now_utc()}},
                                       .new_revision = 3});
     },
     [](TamperingTest& t) {
         auto refused = t.sync(*t.a);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(),
                   CoreError::invalid_input(std::string(core::sync::kConflictOutsideRequest)));
         EXPECT_TRUE(t.a->conflicts().empty());
         ASSERT_TRUE(t.sync(*t.a));
         EXPECT_EQ(t.a->pending(), 0u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Attacks, TamperingTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& attack) { return std::string(attack.param.name); });

}  // namespace
}  // namespace corvane::cloud
