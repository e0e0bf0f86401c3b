// The sync cycle end to end: real vaults on two devices of one account against the
// service in-process, with its fault injection and held answers.
#include "core/sync/sync_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/test_server.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/devices.hpp"
#include "core/tests/vault_fixture.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::sync::SyncManager;
using core::sync::SyncResult;
using core::sync::SyncState;
using namespace std::chrono_literals;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One installation: its own vault file, session and sync manager, signed in as a
// device of the shared account.
struct Client {
    Client(const core::testing::TestAccount& account, TestServer& server, std::uint8_t seed) {
        session->set_v1_keys(account.material);
        session->set_db(
            core::testing::create_database(dir.path() / "vault.db", core::testing::raw_key(seed)));
        EXPECT_TRUE(session->unlock_with_session(account.opened()));
        manager = SyncManager::with_client(
            session, std::make_shared<core::rest::CurlTransport>(core::rest::CurlTransport::Options{
                         .timeout = core::rest::kRuntimeTimeout}));
        cloud = *server.create_device(account.email);
        configure(server);
    }

    void configure(TestServer& server) {
        auto done = manager->configure_if_current(
            {.server_url = server.base_url(),
             .access_token = common::SecretString(cloud.access_token),
             .refresh_token = common::SecretString(cloud.refresh_token),
             .device_id = cloud.device_id.to_string()},
            manager->configuration_version(), session->session_snapshot().generation);
        EXPECT_TRUE(done) << done.error().message();
    }

    vault::VaultItem save(vault::VaultItem item) {
        EXPECT_TRUE(session->save_item(item));
        return item;
    }
    vault::VaultItem item(const common::Uuid& id) { return session->get_item(id).value(); }
    std::uint64_t pending() { return manager->count_pending_changes().value_or(999); }

    core::testing::TempDir dir;
    std::shared_ptr<core::session::SessionHandle> session =
        std::make_shared<core::session::SessionHandle>();
    std::shared_ptr<SyncManager> manager;
    DeviceSession cloud;
};

Injection fault(Fault f) {
    Injection injection;
    injection.fault = f;
    return injection;
}

class SyncCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        AccountSpec spec;
        spec.email = account.email;
        spec.auth_hash = kHash;
        ASSERT_TRUE(server.create_account(spec));
        a = std::make_unique<Client>(account, server, 11);
        b = std::make_unique<Client>(account, server, 12);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        for (auto& t : threads) t.join();
    }

    template <class Awaitable>
    auto run(Awaitable task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    core::CoreResult<SyncResult> sync(Client& c) { return run(core::sync::sync(*c.manager, pool)); }
    core::CoreResult<core::sync::PullResult> pull(Client& c) {
        return run(core::sync::pull(*c.manager, pool));
    }
    static void set_field(vault::VaultItem& item, std::string_view field, std::string_view value) {
        for (auto& section : item.sections) {
            for (auto& f : section.fields) {
                if (f.id == field) f.value = common::SecretString(value);
            }
        }
    }
    // Both devices receive `item`, each then edits one field of it offline, and `a`
    // pushes its edit first.
    void edit_on_both(const vault::VaultItem& item, std::string_view a_field,
                      std::string_view a_value, std::string_view b_field,
                      std::string_view b_value) {
        ASSERT_TRUE(sync(*a));
        ASSERT_TRUE(sync(*b));
        auto on_a = a->item(item.id);
        set_field(on_a, a_field, a_value);
        a->save(on_a);
        auto on_b = b->item(item.id);
        set_field(on_b, b_field, b_value);
        b->save(on_b);
        ASSERT_TRUE(sync(*a));
    }
    static std::string field(const vault::VaultItem& item, std::string_view field) {
        for (const auto& section : item.sections) {
            for (const auto& f : section.fields) {
                if (f.id == field) return std::string(f.value.view());
            }
        }
        return {};
    }

    TestServer server;
    core::testing::TestAccount account;
    std::unique_ptr<Client> a;
    std::unique_ptr<Client> b;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    asio::thread_pool pool{2};
};

TEST_F(SyncCycleTest, FirstSyncBringsTheOtherDevicesItemsIntoAnEmptyVault) {
    const auto first = a->save(core::testing::login("Mail"));
    const auto second = a->save(core::testing::login("Bank"));
    auto pushed = sync(*a);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->items_pushed, 2u);
    EXPECT_EQ(a->pending(), 0u);
    EXPECT_TRUE(a->manager->status().last_sync);

    auto pulled = sync(*b);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->pull.items_received, 2u);
    EXPECT_EQ(pulled->pull.revision, 1);
    EXPECT_EQ(pulled->items_pushed, 0u);
    EXPECT_EQ(pulled->conflicts, 0u);
    EXPECT_EQ(b->item(first.id).name.view(), "Mail");
    EXPECT_EQ(b->item(second.id).name.view(), "Bank");
    EXPECT_EQ(b->manager->get_local_revision().value(), 1);
    EXPECT_EQ(b->manager->state(), SyncState::Idle);

    // Nothing new: the next cycle receives nothing and sends no push.
    server.clear_requests();
    auto quiet = sync(*b);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->pull.items_received, 0u);
    EXPECT_EQ(server.count(Route::SyncPush), 0u);
}

TEST_F(SyncCycleTest, PulledChangesAndDeletionsReachTheSearchIndex) {
    auto renamed = a->save(core::testing::login("Mail"));
    const auto removed = a->save(core::testing::login("Bank"));
    ASSERT_TRUE(sync(*a));
    ASSERT_TRUE(sync(*b));
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& summary : b->session->list_items()) out.emplace_back(summary.name.view());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Bank", "Mail"}));

    renamed.name = common::SecretString("Mail at work");
    a->save(renamed);
    ASSERT_TRUE(a->session->delete_item(removed.id));
    ASSERT_TRUE(sync(*a));
    auto pulled = sync(*b);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->pull.items_received, 2u);
    EXPECT_EQ(names(), std::vector<std::string>{"Mail at work"});
    EXPECT_EQ(b->session->search("work", 10).size(), 1u);
    EXPECT_TRUE(b->session->search("bank", 10).empty());
}

TEST_F(SyncCycleTest, DifferentFieldsEditedOfflineMergeIntoOneRow) {
    auto item = a->save(core::testing::login("Shared"));
    ASSERT_NO_FATAL_FAILURE(edit_on_both(item, "username", "ada-a", "password", "from-b"));

    auto merged = sync(*b);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->auto_merged, 1u);
    EXPECT_EQ(merged->conflicts, 0u);
    EXPECT_GE(merged->items_pushed, 1u);
    EXPECT_EQ(b->pending(), 0u);
    const auto result = b->item(item.id);
    EXPECT_EQ(field(result, "username"), "ada-a");
    EXPECT_EQ(field(result, "password"), "from-b");

    ASSERT_TRUE(sync(*a));
    const auto converged = a->item(item.id);
    EXPECT_EQ(field(converged, "username"), "ada-a");
    EXPECT_EQ(field(converged, "password"), "from-b");
}

TEST_F(SyncCycleTest, SameFieldConflictIsResolvedByTheUserAndConverges) {
    auto item = a->save(core::testing::login("Shared"));
    ASSERT_NO_FATAL_FAILURE(edit_on_both(item, "password", "a-wins", "password", "b-wants"));

    const auto last_complete = b->manager->status().last_sync;
    ASSERT_TRUE(last_complete);
    auto left = sync(*b);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left->conflicts, 1u);
    // A stored conflict is not a complete sync: the time stays as it was.
    EXPECT_EQ(b->manager->status().last_sync, last_complete);
    ASSERT_TRUE(b->manager->resolve_conflict_if_unchanged(item.id.to_string(), "local",
                                                          std::nullopt, std::nullopt));
    auto after = sync(*b);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->conflicts, 0u);
    ASSERT_TRUE(sync(*a));
    EXPECT_EQ(field(a->item(item.id), "password"), "b-wants");
    EXPECT_EQ(field(b->item(item.id), "password"), "b-wants");
}

TEST_F(SyncCycleTest, ExpiredTokenIsRefreshedOnceAndTheCycleRerun) {
    a->save(core::testing::login("One"));
    const std::string old_refresh = a->cloud.refresh_token;
    server.expire_access_tokens();
    server.clear_requests();
    auto done = sync(*a);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->items_pushed, 1u);
    EXPECT_EQ(server.count(Route::Refresh), 1u);
    EXPECT_EQ(server.count(Route::SyncPull), 2u);  // the refused one and the rerun
    const auto config = a->manager->get_config();
    EXPECT_NE(config->refresh_token.view(), old_refresh);
    EXPECT_EQ(
        a->session
            ->with_db([](storage::Database& db) { return db.get_setting("cloud_refresh_token"); })
            .value(),
        std::optional<std::string>(std::string(config->refresh_token.view())));
}

TEST_F(SyncCycleTest, RefusedRefreshEndsInAuthExpired) {
    ASSERT_TRUE(server.revoke_refresh_token(a->cloud.refresh_token));
    server.expire_access_tokens();
    auto failed = sync(*a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::auth_expired());
    EXPECT_EQ(a->manager->state(), SyncState::Error);
    EXPECT_EQ(a->manager->status().last_error, "Auth expired");
}

TEST_F(SyncCycleTest, TwoRefreshersSendOneRequest) {
    server.clear_requests();
    auto first =
        asio::co_spawn(io, core::sync::refresh_tokens(*a->manager, pool), asio::use_future);
    auto second =
        asio::co_spawn(io, core::sync::refresh_tokens(*a->manager, pool), asio::use_future);
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->access_token, two->access_token);
    EXPECT_EQ(server.count(Route::Refresh), 1u);
}

TEST_F(SyncCycleTest, KeyGenerationMismatchOnPush) {
    a->save(core::testing::login("One"));
    ASSERT_TRUE(server.bump_key_generation(account.email));
    auto refused = sync(*a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::key_generation_mismatch());
    EXPECT_EQ(a->manager->state(), SyncState::Error);
    EXPECT_EQ(a->pending(), 1u);
}

TEST_F(SyncCycleTest, RevokedDeviceEndsInAuthExpired) {
    ASSERT_TRUE(core::rest::revoke_device(*a->manager->http_client(), server.base_url(),
                                          a->cloud.access_token, b->cloud.device_id));
    auto refused = sync(*b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::auth_expired());
}

TEST_F(SyncCycleTest, PagingThatDoesNotAdvanceEndsThePull) {
    for (int i = 0; i < 3; ++i) a->save(core::testing::login("Item " + std::to_string(i)));
    ASSERT_TRUE(sync(*a));
    server.force_page_size(1);
    for (const Fault f : {Fault::PullRepeatLastItem, Fault::PullHasMoreEmpty}) {
        server.clear_injections();
        // The first page is real for the repeat, so that a cursor exists to repeat.
        if (f == Fault::PullRepeatLastItem) server.inject(Route::SyncPull, Injection{});
        server.inject(Route::SyncPull, fault(f));
        auto failed = pull(*b);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(),
                  CoreError::invalid_input(std::string(core::sync::kCursorDidNotAdvance)));
        EXPECT_EQ(b->manager->get_local_revision().value(), 0);
    }
    server.clear_injections();
    auto whole = pull(*b);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->items_received, 3u);
    EXPECT_EQ(b->manager->get_local_revision().value(), 1);
}

TEST_F(SyncCycleTest, PushAnswerNamingAnUnsentIdIsRolledBack) {
    a->save(core::testing::login("One"));
    server.inject(Route::SyncPush, fault(Fault::PushAcceptUnsentId));
    auto failed = sync(*a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(a->pending(), 1u);  // nothing marked synced
    auto again = sync(*a);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(a->pending(), 0u);
}

TEST_F(SyncCycleTest, SignOutWhileAPullWaitsWritesNothing) {
    a->save(core::testing::login("One"));
    ASSERT_TRUE(sync(*a));
    auto gate = std::make_shared<Gate>();
    Injection held;
    held.gate = gate;
    server.inject(Route::SyncPull, held);
    auto waiting = asio::co_spawn(io, core::sync::sync(*b->manager, pool), asio::use_future);
    ASSERT_TRUE(gate->wait_held(1, 10s));
    b->manager->clear();
    gate->release();
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError::not_unlocked());
    EXPECT_EQ(b->manager->state(), SyncState::NotConfigured);
    EXPECT_FALSE(b->manager->status().last_error);
    EXPECT_EQ(b->manager->get_local_revision().value(), 0);
}

TEST_F(SyncCycleTest, TransportFailureLeavesTheStateOffline) {
    Injection dropped;
    dropped.drop_connection = true;
    server.inject(Route::SyncPull, dropped);
    auto failed = sync(*a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Network);
    EXPECT_TRUE(failed.error().message().starts_with("Network error: Sync pull failed: "))
        << failed.error().message();
    EXPECT_EQ(a->manager->state(), SyncState::Offline);
}

}  // namespace
}  // namespace corvane::cloud
