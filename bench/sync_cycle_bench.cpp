// Sync cycle speed against the service in-process: the first sync of a 10,000-item
// account into an empty vault (pages, decryption and the search index), and an
// incremental sync that brings one changed item. Each figure is printed beside its
// target.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>
#include "cloud/test_server.hpp"

#include "core/rest/curl_transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_cycle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace {

namespace asio = boost::asio;
namespace cloud = corvane::cloud;
namespace core = corvane::core;
namespace crypto = corvane::crypto;
namespace vault = corvane::vault;
using corvane::common::SecretString;

// Runs real sync cycles between a local vault and a test server in the same process. World is made
// once and holds the server, the account with its 10,000 sealed items, the threads that run the
// coroutines and a pool for blocking work. Each Installation is a separate vault in its own
// folder, given the account's keys and signed in as a new device. The first-sync benchmark makes a
// new Installation per round, while the incremental one keeps a single Installation and adds an
// item on the server before each round.
constexpr int kItems = 10'000;
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The account's keys, as a registration would have made them.
struct Account {
    crypto::SymmetricKey symmetric_key = crypto::SymmetricKey::generate().value();
    // Wraps the item keys in sealed() and is handed to each Installation, which can open the
    // pulled items only because both sides hold the same vault key.
    core::session::V1KeyMaterial material;

    Account() {
        material.key_generation = 1;
        material.vault_key = crypto::VaultKey::generate().value();
        auto ed = crypto::generate_ed25519_keypair().value();
        auto x = crypto::generate_x25519_keypair().value();
        material.share_ed25519_sk = ed.seed;
        material.share_ed25519_pk = ed.public_key;
        material.share_x25519_sk = x.secret_key;
        material.share_x25519_pk = x.public_key;
    }

    // Encrypts the serialized item under a key of its own and wraps that key under the account's
    // vault key, which leaves the server with ciphertext only. Both callers leave the revision at
    // 0.
    cloud::StoredItem sealed(int n, std::int64_t revision_hint = 0) const {
        auto item = vault::VaultItem::create(vault::ItemType::Login,
                                             SecretString("Example account " + std::to_string(n)),
                                             corvane::common::SystemClock().now());
        auto section = vault::Section::create("default", "Details");
        section.add_field(
            vault::Field::url("url", "URL", "https://login.example.com/" + std::to_string(n)));
        section.add_field(vault::Field::text("username", "Username", "user" + std::to_string(n)));
        section.add_field(vault::Field::password("password", "Password", "x7#Qv!9rT$w2_Lm"));
        item.sections.push_back(std::move(section));
        const auto json = vault::serialize(item);
        const auto item_key = crypto::ItemKey::generate().value();
        cloud::StoredItem stored;
        stored.id = item.id;
        auto data = item_key.encrypt(json.bytes()).value();
        stored.data.assign(data.begin(), data.end());
        auto wrapped = item_key.wrap(material.vault_key).value();
        stored.enc_item_key = cloud::Bytes(wrapped.begin(), wrapped.end());
        stored.revision = revision_hint;
        stored.updated_at = item.updated_at;
        return stored;
    }
};

// A fixed key handed over directly, so opening a vault here involves no password derivation.
crypto::DatabaseKey raw_key() {
    std::array<std::uint8_t, 32> key{};
    key.fill(5);
    return crypto::DatabaseKey(std::span<const std::uint8_t, 32>(key));
}

// The account on the service, the async runtime and the blocking pool.
struct World {
    // The account is filled before the threads start. They run in the body, when all members, the
    // pool included, are already constructed.
    World() {
        cloud::AccountSpec spec;
        spec.email = kEmail;
        spec.auth_hash = kHash;
        server.create_account(spec);
        std::vector<cloud::StoredItem> items;
        items.reserve(kItems);
        for (int i = 0; i < kItems; ++i) items.push_back(account.sealed(i));
        server.write_as_other_device(kEmail, std::move(items));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~World() {
        // Without this the guard would keep io.run() from returning, and the joins below would
        // wait forever.
        work.reset();
        for (auto& t : threads) t.join();
    }

    cloud::TestServer server;
    Account account;
    asio::io_context io;
    // Keeps run() going while no coroutine is queued; the threads would otherwise return at once
    // and later syncs would never be executed. Declared after io because it takes its executor.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    asio::thread_pool pool{4};
};

World& world() {
    // Never deleted, so the server and the threads last until the process ends and are not torn
    // down among static objects.
    static World* w = new World();
    return *w;
}

// The per-item and per-unlock log lines would otherwise flood the output.
void quiet_logs() {
    // The variable only has to exist: even the value 0 turns the info lines on.
    spdlog::set_level(std::getenv("CORVANE_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
}

// A new installation: an empty vault file, unlocked, signed in as a new device.
struct Installation {
    explicit Installation(World& w)
        : dir(std::filesystem::temp_directory_path() /
              ("corvane-sync-bench-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++))) {
        std::filesystem::create_directories(dir);
        // Keys and database go into the session before the unlock, which needs both.
        session->set_v1_keys(w.account.material);
        session->set_db(storage_open());
        (void)session->unlock_with_session(crypto::UnlockedSession(w.account.symmetric_key));
        manager = core::sync::SyncManager::with_client(
            session, std::make_shared<core::rest::CurlTransport>(core::rest::CurlTransport::Options{
                         .timeout = core::rest::kRuntimeTimeout}));
        // Each Installation gets its own device and tokens. The configuration version and session
        // generation passed along are read after the unlock, so they describe the session as it
        // now stands.
        auto device = *w.server.create_device(kEmail);
        (void)manager->configure_if_current({.server_url = w.server.base_url(),
                                             .access_token = SecretString(device.access_token),
                                             .refresh_token = SecretString(device.refresh_token),
                                             .device_id = device.device_id.to_string()},
                                            manager->configuration_version(),
                                            session->session_snapshot().generation);
    }
    ~Installation() {
        // Locks the session before its vault file is deleted.
        session->lock();
        std::filesystem::remove_all(dir);
    }
    corvane::storage::Database storage_open() {
        return corvane::storage::Database::open_or_create(dir / "vault.db", raw_key(),
                                                          session->clock())
            .value();
    }
    core::CoreResult<core::sync::SyncResult> sync(World& w) {
        // The coroutine runs on World's threads while the caller blocks in get(), which also
        // rethrows an exception from the coroutine.
        return asio::co_spawn(w.io, core::sync::sync(*manager, w.pool), asio::use_future).get();
    }

    // Tells installations of one process apart, since they share the process id in the folder
    // name.
    static inline int counter = 0;
    std::filesystem::path dir;
    std::shared_ptr<core::session::SessionHandle> session =
        std::make_shared<core::session::SessionHandle>(
            std::make_shared<corvane::common::SystemClock>());
    // Null until the constructor body has unlocked the session it is built on.
    std::shared_ptr<core::sync::SyncManager> manager;
};

void BM_FirstSync10000Items(benchmark::State& state) {
    quiet_logs();
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that reset() below can lock it and delete its folder while the clock
        // is stopped.
        auto fresh = std::make_unique<Installation>(w);
        state.ResumeTiming();
        auto result = fresh->sync(w);
        state.PauseTiming();
        // A sync that ended early would look fast, so the round counts only if all 10,000 items
        // came in.
        if (!result || result->pull.items_received != kItems) {
            state.SkipWithError(result ? "not every item arrived"
                                       : result.error().message().c_str());
        }
        fresh.reset();
        state.ResumeTiming();
    }
    state.SetLabel("target < 3000 ms (10,000 items into an empty vault)");
}

void BM_IncrementalSyncOneItem(benchmark::State& state) {
    quiet_logs();
    World& w = world();
    Installation synced(w);
    // Brings the vault up to date first, so that each timed round has just the one new item to
    // fetch.
    if (!synced.sync(w)) state.SkipWithError("the first sync failed");
    int n = kItems;
    for (auto _ : state) {
        state.PauseTiming();
        // Numbers start at 10,001, beyond those World used. The item stays on the shared server
        // for later runs.
        w.server.write_as_other_device(kEmail, {w.account.sealed(++n)});
        state.ResumeTiming();
        auto result = synced.sync(w);
        if (!result || result->pull.items_received != 1) {
            state.SkipWithError("the changed item did not arrive");
        }
    }
    state.SetLabel("target < 50 ms (one changed item)");
}

// This one must stay registered first: the incremental benchmark adds items to the shared account,
// after which a first sync would receive more than kItems and fail its check. Wall time is used
// because the work happens on other threads, where the caller's CPU time would miss it.
BENCHMARK(BM_FirstSync10000Items)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IncrementalSyncOneItem)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
