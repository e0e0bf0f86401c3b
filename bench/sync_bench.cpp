// Sync engine speed: the three-way merge of 10,000 item pairs, each a typical
// login edited on both sides since their shared snapshot, and the write of one
// pulled page of 500 changed items into a vault of 10,000 items, every item opened
// and checked against the stored one first.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/storage_bench_support.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/key_hierarchy.hpp"
#include "vault/item.hpp"

namespace {

using corvane::common::SecretString;
using corvane::common::Timestamp;
using corvane::vault::Field;
using corvane::vault::ItemType;
using corvane::vault::Section;
using corvane::vault::VaultItem;

constexpr int kPairs = 10'000;

VaultItem typical_login(int n) {
    const std::string i = std::to_string(n);
    VaultItem item = VaultItem::create(ItemType::Login, SecretString("Example account " + i),
                                       corvane::common::SystemClock().now());
    Section section = Section::create("default", "Details");
    section.add_field(Field::url("url", "URL", "https://login.example" + i + ".com/signin"));
    section.add_field(Field::text("username", "Username", "user" + i + "@example.com"));
    section.add_field(Field::password("password", "Password", "x7#Qv!9rT$w2_Lm" + i));
    section.add_field(Field::totp("totp", "TOTP", "otpauth://totp/Example:user" + i));
    item.sections.push_back(std::move(section));
    item.notes = SecretString("Recovery codes are in the safe.");
    item.tags = {"work"};
    item.created_at = Timestamp{1714551330 + n, 0};
    item.updated_at = item.created_at;
    // Two older snapshots, as an item edited a few times carries.
    for (int h = 0; h < 2; ++h) {
        VaultItem earlier = item;
        earlier.sections[0].fields[2].value = SecretString("older-" + std::to_string(h) + i);
        item.history.push_back({corvane::vault::serialize(earlier), earlier.updated_at});
    }
    return item;
}

// The base's snapshot appended, as an edit does.
VaultItem edited(const VaultItem& base) {
    VaultItem item = base;
    VaultItem snapshot = base;
    snapshot.history.clear();
    item.history.push_back({corvane::vault::serialize(snapshot), base.updated_at});
    return item;
}

struct Pairs {
    std::vector<VaultItem> local;
    std::vector<VaultItem> remote;
    Pairs() {
        local.reserve(kPairs);
        remote.reserve(kPairs);
        for (int n = 0; n < kPairs; ++n) {
            const VaultItem base = typical_login(n);
            VaultItem l = edited(base);
            l.name = SecretString("Renamed account " + std::to_string(n));
            VaultItem r = edited(base);
            r.sections[0].fields[2].value = SecretString("new-password-" + std::to_string(n));
            local.push_back(std::move(l));
            remote.push_back(std::move(r));
        }
    }
};

const Pairs& pairs() {
    static const Pairs p;
    return p;
}

void BM_MergeItemPairs(benchmark::State& state) {
    const auto& p = pairs();
    for (auto _ : state) {
        std::size_t merged = 0;
        for (int n = 0; n < kPairs; ++n) {
            auto result = corvane::core::sync::merge::merge_items(
                p.local[std::size_t(n)], p.remote[std::size_t(n)],
                corvane::common::SystemClock().now());
            merged += result.has_value();
        }
        if (merged != kPairs) state.SkipWithError("a pair did not merge");
        benchmark::DoNotOptimize(merged);
    }
    state.SetLabel("10,000 pairs; target < 200 ms");
}
BENCHMARK(BM_MergeItemPairs)->Unit(benchmark::kMillisecond);

constexpr int kVaultItems = 10'000;
constexpr int kPageItems = 500;

// The account's item keys: each pulled item is opened with its own, as a real pull
// opens every item before it replaces the stored one.
struct SealedVault {
    corvane::core::session::V1KeyMaterial material;
    std::vector<corvane::crypto::ItemKey> keys;
    std::vector<std::vector<std::uint8_t>> wrapped;

    SealedVault() {
        material.key_generation = 1;
        material.vault_key = corvane::crypto::VaultKey::generate().value();
        keys.reserve(kVaultItems);
        wrapped.reserve(kVaultItems);
        for (int n = 0; n < kVaultItems; ++n) {
            keys.push_back(corvane::crypto::ItemKey::generate().value());
            auto key = keys.back().wrap(material.vault_key).value();
            wrapped.emplace_back(key.begin(), key.end());
        }
    }
    std::vector<std::uint8_t> seal(int n, const VaultItem& item) const {
        auto sealed = keys[std::size_t(n)].encrypt(corvane::vault::serialize(item).bytes()).value();
        return {sealed.begin(), sealed.end()};
    }
};

// A pulled page of 500 items, each a newer version of a stored item with another
// password, so that every item is opened, checked against the stored one, written
// and its previous row archived: the heaviest page a pull writes.
void BM_ApplyPulledPage(benchmark::State& state) {
    namespace sb = corvane::storage::bench;
    using corvane::storage::VaultItemRecord;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("corvane-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const SealedVault vault;
    std::vector<VaultItem> items;
    items.reserve(kVaultItems);
    auto session =
        std::make_shared<corvane::core::session::SessionHandle>(corvane::bench::system_clock());
    session->set_v1_keys(vault.material);
    {
        auto db = sb::open_vault(dir / "vault.db", true);
        std::vector<VaultItemRecord> rows;
        rows.reserve(kVaultItems);
        for (int n = 0; n < kVaultItems; ++n) {
            // A login of the typical sealed size (about 600 bytes): no history yet.
            items.push_back(typical_login(n));
            items.back().history.clear();
            VaultItemRecord row;
            row.id = items.back().id;
            row.data = vault.seal(n, items.back());
            row.revision = 1;
            row.updated_at = items.back().updated_at;
            row.enc_item_key = vault.wrapped[std::size_t(n)];
            rows.push_back(std::move(row));
        }
        if (auto filled = db.batch_import_folders_items_and_settings({}, rows, {}); !filled)
            sb::fail("fill", filled.error());
        // A synced vault: nothing of the import is left to push.
        if (auto cleared = db.execute_batch("DELETE FROM sync_queue"); !cleared)
            sb::fail("clear queue", cleared.error());
        session->set_db(std::move(db));
    }
    auto manager = corvane::core::sync::SyncManager::with_client(
        session, corvane::core::rest::unavailable_transport());

    std::int64_t revision = 1;
    for (auto _ : state) {
        state.PauseTiming();
        ++revision;
        corvane::sync_protocol::SyncPullResponse page;
        page.items.reserve(kPageItems);
        for (int n = 0; n < kPageItems; ++n) {
            const int at = int((n * 19 + revision * 500) % kVaultItems);
            VaultItem& stored = items[std::size_t(at)];
            VaultItem next = stored;
            next.sections[0].fields[2].value = SecretString("rev-" + std::to_string(revision));
            next.updated_at = Timestamp{1800000000 + revision, 0};
            corvane::sync_protocol::EncryptedItem item;
            item.id = next.id;
            item.data = vault.seal(at, next);
            item.enc_item_key = vault.wrapped[std::size_t(at)];
            item.revision = revision * 10'000;
            item.updated_at = next.updated_at;
            page.items.push_back(std::move(item));
            stored = std::move(next);
        }
        page.current_revision = revision * 10'000;
        page.has_more = false;
        state.ResumeTiming();
        auto written = manager->merge_pulled_items(page, page.current_revision);
        if (!written) {
            state.SkipWithError(written.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(written->items);
    }
    state.SetLabel("500 items into 10,000, each opened and checked; target < 250 ms");
    session->lock();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApplyPulledPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
