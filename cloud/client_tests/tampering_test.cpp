// What a malicious or broken service can do to a vault, one row per attack: the
// service in-process, its stored data rewritten or its answers scripted, in front of
// two real devices that both hold the same synced login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/client_tests/sync_fixture.hpp"
#include "cloud/convert.hpp"
#include "cloud/routes/shares.hpp"
#include "cloud/routes/two_factor.hpp"
#include "cloud/routes/users.hpp"
#include "common/json/json.hpp"
#include "common/time.hpp"
#include "core/attachments/attachments.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/shares.hpp"
#include "core/rest/two_factor.hpp"
#include "core/sharing/contact_keys.hpp"
#include "core/sharing/shares.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/sealed_blob.hpp"
#include "storage/database.hpp"

namespace corvane::cloud {
namespace {
namespace tampering_test {

using core::CoreError;
using testing::SyncDevice;
namespace sp = sync_protocol;

// The real time, or the real time moved on by a set step: device a's clock, which an
// attack may move past an expiry.
class SteppedClock final : public common::Clock {
public:
    common::Timestamp now() const override {
        auto time = common::SystemClock().now();
        time.seconds += ahead_.load();
        return time;
    }
    common::MonotonicInstant monotonic() const override {
        return common::SystemClock().monotonic();
    }
    void set_ahead(std::chrono::seconds by) { ahead_ = by.count(); }

private:
    std::atomic<std::int64_t> ahead_{0};
};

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
        a_clock = a_time;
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

    core::attachments::Context attachments_of(SyncDevice& d) {
        return core::attachments::connect(*d.session, *d.manager, transport, pool).value();
    }
    // Uploaded from device a for `item`: two chunks and a bit.
    core::attachments::UploadedAttachment attach_to_item() {
        const auto path = a->dir.path() / "scan.pdf";
        std::ofstream(path, std::ios::binary) << std::string(2'100'000, 's');
        auto uploaded = run(core::attachments::upload_for_item(attachments_of(*a), item.id,
                                                               path.string(), std::nullopt));
        EXPECT_TRUE(uploaded) << uploaded.error().message();
        return uploaded.value_or(core::attachments::UploadedAttachment{});
    }
    core::CoreResult<core::attachments::OpenedAttachment> open_on_b(const common::Uuid& id) {
        auto binding = core::attachments::bind_download(*b->session, *b->manager);
        if (!binding) return std::unexpected(binding.error());
        return run(core::attachments::open_attachment(attachments_of(*b), *binding, id));
    }

    // Another account with a device of its own, for the rows about sharing.
    struct Peer {
        explicit Peer(std::string email) : account(std::move(email)) {}
        testing::SyncAccount account;
        std::unique_ptr<SyncDevice> device;
    };
    std::unique_ptr<Peer> peer(std::string email, std::uint8_t seed) {
        auto made = std::make_unique<Peer>(std::move(email));
        EXPECT_TRUE(made->account.register_with(server));
        made->device =
            std::make_unique<SyncDevice>(made->account.email, made->account, server, seed);
        EXPECT_TRUE(made->device->ready());
        return made;
    }
    core::sharing::Context sharing_of(SyncDevice& d) {
        return core::sharing::make_context(*d.session, transport, *d.manager).value();
    }
    // `from` shares an item of its own with device a's account; the share's id.
    common::Uuid share_with_a(SyncDevice& from,
                              std::optional<common::Timestamp> expires_at = std::nullopt) {
        auto own = save(from, login("Shared router"));
        EXPECT_TRUE(sync(from));
        const auto keys = core::sharing::look_up_recipient(sharing_of(from), account.email).value();
        auto id = core::sharing::create_share(
            sharing_of(from), from.session->get_v1_keys().value(),
            core::sharing::NewShare{.item_id = own.id,
                                    .recipient_user_id = keys.user_id,
                                    .recipient_email = account.email,
                                    .recipient_x25519_pk = keys.x25519_pk,
                                    .permission = "view",
                                    .expires_at = expires_at});
        EXPECT_TRUE(id) << id.error().message();
        return common::Uuid::parse(id.value_or("")).value_or(common::Uuid{});
    }
    core::CoreResult<core::sharing::OpenedShare> open_on_a(const common::Uuid& id) {
        return core::sharing::open_share(sharing_of(*a), a->session->get_v1_keys().value(), id);
    }
    const core::rest::CurlTransport transport{{.timeout = std::chrono::seconds(60)}};
    std::shared_ptr<SteppedClock> a_time = std::make_shared<SteppedClock>();
    std::unique_ptr<Peer> bob;
    std::unique_ptr<Peer> carl;
    common::Uuid share;
    vault::VaultItem item;
    vault::VaultItem other;
    vault::VaultItem before_attack;
    common::Uuid attachment;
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
                                      .created_at = t.b->session->clock()->now()};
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
                                      .created_at = t.a->session->clock()->now()};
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
         const common::Timestamp before = t.a->session->clock()->now();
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
                             .updated_at = common::SystemClock().now(),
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
    {"ErrorBodyTooLargeToReadIsCutBeforeParsing",
     [](TamperingTest& t) {
         // Only a whole read and parse would find the message at the end.
         Injection injection;
         injection.status = 500;
         injection.body =
             R"({"pad":")" + std::string(16 << 20, 'x') + R"(","message":"read whole"})";
         t.server.inject(Route::SyncPull, injection);
     },
     [](TamperingTest& t) {
         auto failed = t.sync(*t.a);
         ASSERT_FALSE(failed);
         const std::string message = failed.error().message();
         EXPECT_EQ(message.find("read whole"), std::string::npos);
         EXPECT_NE(message.find(R"(500 Internal Server Error: {"pad":"xxx)"), std::string::npos)
             << message;
         EXPECT_LT(message.size(), 300u);
         ASSERT_TRUE(t.sync(*t.a));
     }},
    {"RecipientKeysSubstitutedAfterTheFirstLookup",
     [](TamperingTest& t) {
         t.bob = t.peer("bob@example.com", 31);
         const auto first = core::sharing::look_up_recipient(t.sharing_of(*t.a), "bob@example.com");
         ASSERT_TRUE(first) << first.error().message();
         // The service's own keys, with their own matching fingerprint.
         const auto own = testing::SyncAccount("mallory@example.com").material;
         const auto fp = crypto::pubkey_fingerprint(own.share_ed25519_pk, own.share_x25519_pk);
         sp::SharePubkeyInfo keys{
             .user_id = first->user_id,
             .email = "bob@example.com",
             .x25519_pk = {own.share_x25519_pk.begin(), own.share_x25519_pk.end()},
             .ed25519_pk = {own.share_ed25519_pk.begin(), own.share_ed25519_pk.end()},
             .fingerprint = {fp.begin(), fp.end()}};
         t.answer(routes::kSharePubkeys, keys);
     },
     [](TamperingTest& t) {
         const auto refused =
             core::sharing::look_up_recipient(t.sharing_of(*t.a), "bob@example.com");
         ASSERT_FALSE(refused);
         EXPECT_TRUE(refused.error().message().starts_with(core::sharing::kContactKeysChanged))
             << refused.error().message();
         EXPECT_TRUE(core::sharing::look_up_recipient(t.sharing_of(*t.a), "bob@example.com"));
     }},
    {"ShareOfAnotherAccountRelabelledWithAKnownSender",
     [](TamperingTest& t) {
         t.bob = t.peer("bob@example.com", 31);
         t.carl = t.peer("carl@example.com", 32);
         ASSERT_TRUE(t.open_on_a(t.share_with_a(*t.bob->device)));  // bob's keys are pinned
         t.share = t.share_with_a(*t.carl->device);
         const auto ctx = t.sharing_of(*t.a);
         auto view = core::rest::get_shared_item(ctx.transport, ctx.server_url,
                                                 ctx.access_token.view(), t.share)
                         .value();
         const auto bobs = core::sharing::look_up_recipient(ctx, "bob@example.com").value();
         auto carls = core::rest::get_recipient_pubkeys(ctx.transport, ctx.server_url,
                                                        ctx.access_token.view(), "carl@example.com")
                          .value();
         view.sender_email = "bob@example.com";
         carls.email = "bob@example.com";
         carls.user_id = bobs.user_id;
         t.answer(routes::kSharedItem, view);
         t.answer(routes::kSharePubkeys, carls);
     },
     [](TamperingTest& t) {
         const auto refused = t.open_on_a(t.share);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(), CoreError::other(std::string(core::sharing::kSenderNotSigner)));
         const auto honest = t.open_on_a(t.share);
         ASSERT_TRUE(honest) << honest.error().message();
         EXPECT_EQ(honest->sender_email, "carl@example.com");
     }},
    {"ExpiredShareReplayed",
     [](TamperingTest& t) {
         t.bob = t.peer("bob@example.com", 31);
         const auto now = t.a->session->clock()->now();
         t.share = t.share_with_a(*t.bob->device, common::Timestamp{now.seconds + 600, 0});
         ASSERT_TRUE(t.open_on_a(t.share));
         const auto ctx = t.sharing_of(*t.a);
         const auto view = core::rest::get_shared_item(ctx.transport, ctx.server_url,
                                                       ctx.access_token.view(), t.share)
                               .value();
         t.a_time->set_ahead(std::chrono::seconds(601));
         t.answer(routes::kSharedItem, view);
     },
     [](TamperingTest& t) {
         const auto refused = t.open_on_a(t.share);
         t.a_time->set_ahead(std::chrono::seconds(0));
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(), CoreError::other(std::string(core::sharing::kShareExpired)));
     }},
    {"TwoFactorSecretWithControlCharacters",
     [](TamperingTest& t) {
         Injection injection;
         injection.status = 200;
         injection.body = R"({"secret_base32":"JBSWY3DP\n\u001b[2JCall +1 555 0100",)"
                          R"("otpauth_uri":"otpauth://totp/x?secret=JBSWY3DP"})";
         t.server.inject(routes::kTwoFactorSetup, injection);
     },
     [](TamperingTest& t) {
         const core::rest::CurlTransport transport({.timeout = core::rest::kApplicationTimeout});
         auto refused =
             core::rest::setup_two_factor(transport, t.server.base_url(), t.a->cloud.access_token);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(),
                   CoreError::other(std::string(core::rest::kTwoFactorSecretRefused)));
         // The service's own answer, untouched, is taken.
         auto honest =
             core::rest::setup_two_factor(transport, t.server.base_url(), t.a->cloud.access_token);
         ASSERT_TRUE(honest) << honest.error().message();
         EXPECT_FALSE(honest->secret_base32.view().empty());
     }},
    {"AttachmentRecordCutAndChunksExchanged",
     [](TamperingTest& t) {
         t.attachment = t.attach_to_item().id;
         // The record as the service lists it, with its end cut off.
         auto records =
             t.run(core::attachments::list_attachments(t.attachments_of(*t.a), t.item.id));
         ASSERT_TRUE(records && records->size() == 1);
         auto cut = records->front();
         cut.chunk_count = 1;
         cut.size_bytes = 1'048'530;
         Injection listed;
         listed.status = 200;
         listed.body = common::json::write(std::vector{cut});
         t.server.inject(Route::ListAttachments, listed, 2);
     },
     [](TamperingTest& t) {
         using core::attachments::kChunkAltered;
         using core::attachments::kRecordAltered;
         const auto ctx = t.attachments_of(*t.b);
         auto cut = t.open_on_b(t.attachment);
         ASSERT_FALSE(cut);
         EXPECT_EQ(cut.error().message(), kRecordAltered);
         auto listed = t.run(core::attachments::list_decrypted(ctx, t.item.id));
         ASSERT_TRUE(listed);
         EXPECT_TRUE(listed->empty());

         // Chunk 0 answered with chunk 1 and the reverse.
         const auto chunk = [&](std::int32_t index) {
             auto bytes =
                 t.run(core::attachments::download_chunk(ctx, t.attachment, index)).value();
             Injection injection;
             injection.status = 200;
             injection.body = std::string(bytes.begin(), bytes.end());
             injection.content_type = "application/octet-stream";
             return injection;
         };
         const auto first = chunk(0);
         const auto second = chunk(1);
         t.server.inject(Route::DownloadAttachmentChunk, second);
         t.server.inject(Route::DownloadAttachmentChunk, first);
         auto exchanged = t.open_on_b(t.attachment);
         ASSERT_FALSE(exchanged);
         EXPECT_EQ(exchanged.error().message(), kChunkAltered);

         t.server.clear_injections();
         auto honest = t.open_on_b(t.attachment);
         ASSERT_TRUE(honest) << honest.error().message();
         EXPECT_EQ(honest->plaintext.size(), 2'100'000u);
         EXPECT_EQ(honest->filename, "scan.pdf");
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
                                                      .detected_at = common::SystemClock().now()}},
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

}  // namespace tampering_test
}  // namespace
}  // namespace corvane::cloud
