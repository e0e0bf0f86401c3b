// Cost of the encrypted vault database: opening a 10,000-item vault, and item
// upserts one per transaction and many in one transaction. Each figure runs
// twice in the same process: on the SQLCipher vault, and as the anchor on a
// plain SQLite file through the same engine opened without a key (no codec is
// attached then). Pairs named ".../encrypted" and ".../plain" are printed side
// by side with their ratio at the end.
//
// Memory security (wiping of every engine allocation) is process-wide and can
// only be switched on; it is switched on before anything runs, so both sides of
// every pair pay it and the ratio is the cost of the page encryption itself.
#include <sqlcipher/sqlite3.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"

#include "storage_bench_support.hpp"

namespace corvane::storage {
namespace {

using namespace bench;

constexpr std::size_t kVaultItems = 10'000;
constexpr int kUpsertsPerTransaction = 1'000;

VaultItemRecord make_item(std::mt19937_64& random, const common::Uuid& id) {
    VaultItemRecord item;
    item.id = id;
    item.data.resize(kSealedItemSize);
    for (auto& byte : item.data) byte = static_cast<std::uint8_t>(random());
    item.revision = 1;
    item.updated_at = common::Timestamp{1'714'557'330, 0};
    item.enc_item_key = std::vector<std::uint8_t>(kSealedKeySize, 0x5c);
    return item;
}

// The two 10,000-item vaults, built once per run in a temporary folder.
class Vaults {
public:
    static Vaults& get() {
        static Vaults vaults;
        return vaults;
    }
    std::filesystem::path path(bool encrypted) const {
        return folder_ / (encrypted ? "vault.db" : "plain.db");
    }
    std::filesystem::path scratch(bool encrypted) const {
        return folder_ / (encrypted ? "scratch.db" : "scratch-plain.db");
    }

private:
    Vaults() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("corvane-storage-bench-" + common::Uuid::new_v4().to_string());
        std::filesystem::create_directories(folder_);
        for (const bool encrypted : {true, false}) {
            Database db = open_vault(path(encrypted), encrypted);
            std::mt19937_64 random(42);
            auto filled = db.deferred_transaction([&]() -> std::expected<void, StorageError> {
                for (std::size_t i = 0; i < kVaultItems; ++i) {
                    if (auto written = db.upsert_item(make_item(random, common::Uuid::new_v4()));
                        !written) {
                        return written;
                    }
                }
                return {};
            });
            if (!filled) fail("fill vault", filled.error());
            if (auto done = db.wal_checkpoint(); !done) fail("checkpoint", done.error());
        }
    }
    ~Vaults() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path folder_;
};

void open_existing_vault(benchmark::State& state, bool encrypted) {
    const auto path = Vaults::get().path(encrypted);
    for (auto _ : state) {
        Database db = open_vault(path, encrypted);
        benchmark::DoNotOptimize(db.connection());
        state.PauseTiming();  // closing is not part of the open
        db = Database::adopt(nullptr, nullptr);
        state.ResumeTiming();
    }
}

// Ids cycle through a fixed set, so the rows are a mix of inserts and updates
// as in a live vault.
void upsert_one_per_transaction(benchmark::State& state, bool encrypted) {
    const auto path = Vaults::get().scratch(encrypted);
    Database db = open_vault(path, encrypted);
    std::mt19937_64 random(7);
    std::vector<VaultItemRecord> items;
    for (int i = 0; i < 512; ++i) items.push_back(make_item(random, common::Uuid::new_v4()));
    std::size_t next = 0;
    for (auto _ : state) {
        if (auto written = db.upsert_item(items[next++ % items.size()]); !written)
            fail("upsert", written.error());
    }
    state.SetItemsProcessed(state.iterations());
}

void upserts_in_one_transaction(benchmark::State& state, bool encrypted) {
    const auto path = Vaults::get().scratch(encrypted);
    Database db = open_vault(path, encrypted);
    std::mt19937_64 random(9);
    std::vector<VaultItemRecord> items;
    for (int i = 0; i < kUpsertsPerTransaction; ++i)
        items.push_back(make_item(random, common::Uuid::new_v4()));
    for (auto _ : state) {
        auto written = db.immediate_scope([&]() -> std::expected<void, StorageError> {
            for (const auto& item : items) {
                if (auto one = db.upsert_item(item); !one) return one;
            }
            return {};
        });
        if (!written) fail("upserts", written.error());
    }
    state.SetItemsProcessed(state.iterations() * kUpsertsPerTransaction);
}

// The two sides of each pair run one after the other, so that drift in the
// machine's load (the disk above all) hits both alike.
[[maybe_unused]] const bool registered_database_benches = [] {
    using Body = void (*)(benchmark::State&, bool);
    const struct {
        const char* name;
        Body body;
        benchmark::TimeUnit unit;
    } figures[] = {
        {"storage/open_10000_item_vault/", open_existing_vault, benchmark::kMillisecond},
        // Each commit waits for the disk, so wall-clock time is the figure.
        {"storage/upsert_one_per_transaction/", upsert_one_per_transaction,
         benchmark::kMicrosecond},
        {"storage/upsert_1000_in_one_transaction/", upserts_in_one_transaction,
         benchmark::kMillisecond},
    };
    for (const auto& figure : figures) {
        for (const bool encrypted : {true, false}) {
            benchmark::RegisterBenchmark(
                (figure.name + std::string(encrypted ? "encrypted" : "plain")).c_str(), figure.body,
                encrypted)
                ->Unit(figure.unit)
                ->UseRealTime()
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
        }
    }
    return true;
}();

// Console output as usual, then every encrypted/plain pair with its ratio (of
// the medians when the runs were repeated).
class PairReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                results_[name] = run;
            } else if (run.run_type == Run::RT_Iteration && !results_.contains(name)) {
                results_[name] = run;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nEncrypted against plain (same engine, no key):\n");
        for (const auto& [name, run] : results_) {
            const std::string suffix = "/encrypted";
            if (name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const std::string base = name.substr(0, name.size() - suffix.size());
            const auto plain = results_.find(base + "/plain");
            if (plain == results_.end()) continue;
            const double encrypted_ms = run.GetAdjustedRealTime() * to_ms(run.time_unit);
            const double plain_ms =
                plain->second.GetAdjustedRealTime() * to_ms(plain->second.time_unit);
            std::printf("  %-48s %10.3f ms vs %10.3f ms per iteration: time ratio %.2f",
                        base.c_str(), encrypted_ms, plain_ms, encrypted_ms / plain_ms);
            const auto items = run.counters.find("items_per_second");
            const auto plain_items = plain->second.counters.find("items_per_second");
            if (items != run.counters.end() && plain_items != plain->second.counters.end()) {
                std::printf(", throughput %.0f/s vs %.0f/s = %.2f of plain", items->second.value,
                            plain_items->second.value,
                            items->second.value / plain_items->second.value);
            }
            std::printf("\n");
        }
        std::printf(
            "Targets: encrypted open of the 10,000-item vault under 15 ms; encrypted upsert "
            "throughput at least 0.60 of plain.\n");
    }

private:
    static double to_ms(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond:
                return 1e-6;
            case benchmark::kMicrosecond:
                return 1e-3;
            case benchmark::kMillisecond:
                return 1.0;
            case benchmark::kSecond:
                return 1e3;
        }
        return 1.0;
    }

    std::map<std::string, Run> results_;
};

void switch_on_memory_security() {
    sqlite3* connection = nullptr;
    sqlite3_open_v2(":memory:", &connection, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(connection, "PRAGMA cipher_memory_security = ON; SELECT 1", nullptr, nullptr,
                 nullptr);
    sqlite3_close(connection);
}

}  // namespace
}  // namespace corvane::storage

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The open logs one line each time; the console would measure the terminal.
    spdlog::set_level(spdlog::level::warn);
    corvane::storage::switch_on_memory_security();
    corvane::storage::PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
