// Cost of the bulk item paths of the vault database: importing 10,000 sealed
// items in one transaction, listing all 10,000 item rows, and the verified backup
// copy of a 10,000-item vault. Each runs on the SQLCipher vault and, as its
// anchor, on a plain file through the same engine without a key; the backup also
// has the time of reading the vault file once beside it.
#include <fcntl.h>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "storage/schema.hpp"

#include "storage_bench_support.hpp"

namespace corvane::storage {
namespace {

using namespace bench;

// Registers its benchmarks while static objects are initialised, before main runs. One import
// input and one temporary folder serve the whole run. filled_vault builds a vault file per kind on
// first use; the listing, the backup and the plain read then work on that same file, while the
// import benchmark writes a new file each round. Set-up such as generating items, opening vaults
// and removing old files stays outside the timed stretches. A failed storage call ends the process
// through fail, so no figure comes from a half-done run.
constexpr std::size_t kItems = 10'000;
constexpr std::size_t kFolders = 20;

// SQLite keeps the write-ahead log and its shared memory index beside the main file; removing all
// three makes the next open start from nothing.
void remove_database(const std::filesystem::path& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix, ignored);
}

// What an import hands over: folders and sealed items spread over them.
struct ImportInput {
    std::vector<FolderRecord> folders;
    std::vector<VaultItemRecord> items;
    std::vector<std::pair<std::string, std::string>> settings;
};

// Built on the first call and then shared. The ids are new in every process, while the item bytes
// come from a fixed seed.
const ImportInput& import_input() {
    static const ImportInput input = [] {
        ImportInput made;
        std::mt19937_64 random(42);
        const common::Timestamp created{1'714'557'330, 0};
        // The first four folders are top level and the rest hang below them: folder 6 gets folder
        // 6 % 4 = 2 as its parent. A parent therefore precedes its children in the list.
        for (std::size_t i = 0; i < kFolders; ++i) {
            made.folders.push_back(FolderRecord{
                common::Uuid::new_v4(), "Folder " + std::to_string(i),
                i < 4 ? std::nullopt : std::optional(made.folders[i % 4].id), created});
        }
        for (std::size_t i = 0; i < kItems; ++i) {
            VaultItemRecord item;
            item.id = common::Uuid::new_v4();
            item.data.resize(kSealedItemSize);
            for (auto& byte : item.data) byte = static_cast<std::uint8_t>(random());
            item.revision = 1;
            item.updated_at = common::Timestamp{created.seconds + static_cast<std::int64_t>(i), 0};
            // Items 0, 3, 6 and so on stay outside any folder, 3,334 in all; item 25 goes to
            // folder 5.
            if (i % 3 != 0) item.folder_id = made.folders[i % kFolders].id;
            item.favorite = i % 10 == 0;
            item.enc_item_key = std::vector<std::uint8_t>(kSealedKeySize, 0x5c);
            made.items.push_back(std::move(item));
        }
        made.settings.emplace_back("import-map:bench", "1");
        return made;
    }();
    return input;
}

// Writes the whole input in a single call and aborts on an error, so a caller can count on all
// 10,000 items being there.
void import_all(Database& db) {
    const ImportInput& input = import_input();
    if (auto done =
            db.batch_import_folders_items_and_settings(input.folders, input.items, input.settings);
        !done) {
        fail("batch import", done.error());
    }
}

// A temporary folder for the run, removed at exit.
class BenchFolder {
public:
    BenchFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("corvane-storage-bench-items-" + common::Uuid::new_v4().to_string())) {
        std::filesystem::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, while the other object still uses it.
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& bench_folder() {
    static const BenchFolder folder;
    return folder.path();
}

// A 10,000-item vault built once by the import, checkpointed into its main file.
std::filesystem::path filled_vault(bool encrypted) {
    // Indexed by the flag: 0 for the plain vault, 1 for the encrypted one. The benchmark library
    // may call a benchmark function several times, and this keeps the import from being repeated.
    static std::array<bool, 2> built{};
    const auto path = bench_folder() / (encrypted ? "filled.db" : "filled-plain.db");
    if (!built[encrypted]) {
        Database db = open_vault(path, encrypted);
        import_all(db);
        if (auto done = db.wal_checkpoint(); !done) fail("checkpoint", done.error());
        // Set only after the checkpoint, when the main file holds the complete content that
        // read_vault_file_once reads.
        built[encrypted] = true;
    }
    return path;
}

void batch_import(benchmark::State& state, bool encrypted) {
    // Makes the input before the loop, so that generating 10,000 items is not counted in the first
    // round.
    import_input();
    const auto path = bench_folder() / (encrypted ? "import.db" : "import-plain.db");
    for (auto _ : state) {
        state.PauseTiming();
        remove_database(path);
        Database db = open_vault(path, encrypted);
        state.ResumeTiming();
        import_all(db);
        state.PauseTiming();
        // Replaces the handle while the clock is stopped. Otherwise the old one would be released
        // at the end of the loop body, inside the timing.
        db = Database::adopt(nullptr, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
    if (encrypted) state.SetLabel("target: under 1000 ms");
}

void list_all_items(benchmark::State& state, bool encrypted) {
    // One connection serves all rounds, so later rounds can find pages in its cache.
    Database db = open_vault(filled_vault(encrypted), encrypted);
    for (auto _ : state) {
        auto rows = db.list_items();
        if (!rows) fail("list items", rows.error());
        // A short list would pass for a fast one, so a wrong row count ends the run.
        if (rows->size() != kItems) std::abort();
        benchmark::DoNotOptimize(rows->data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItems));
    if (encrypted) state.SetLabel("target: under 40 ms");
}

void verified_backup(benchmark::State& state, bool encrypted) {
    Database db = open_vault(filled_vault(encrypted), encrypted);
    const auto copy = bench_folder() / (encrypted ? "copy.db" : "copy-plain.db");
    for (auto _ : state) {
        state.PauseTiming();
        // Each round writes to a path where no earlier copy is left.
        std::filesystem::remove(copy);
        state.ResumeTiming();
        if (auto done = db.backup_to(copy); !done) fail("backup", done.error());
    }
    // Takes the size of the last copy and counts it for each round.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(copy)));
    if (encrypted) state.SetLabel("target: under 1000 ms plus storage/read_vault_file_once");
}

// The floor under the backup: one sequential read of the vault file.
void read_vault_file_once(benchmark::State& state) {
    const auto path = filled_vault(true);
    std::vector<char> buffer(65'536);
    for (auto _ : state) {
        // Opening and closing are timed too. Without O_DIRECT, pages the system already caches
        // come from memory.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
            benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

// Nobody reads the value; its initialiser exists for the registrations it makes.
[[maybe_unused]] const bool registered_item_benches = [] {
    for (const bool encrypted : {true, false}) {
        const std::string side = encrypted ? "encrypted" : "plain";
        // Five fixed rounds, since each needs an untimed new vault; the benchmarks without a fixed
        // number run until the library has enough time measured.
        benchmark::RegisterBenchmark(("storage/batch_import_10000_items/" + side).c_str(),
                                     batch_import, encrypted)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark(("storage/list_10000_item_rows/" + side).c_str(),
                                     list_all_items, encrypted)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("storage/verified_backup_10000_item_vault/" + side).c_str(),
                                     verified_backup, encrypted)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("storage/read_vault_file_once", read_vault_file_once)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace corvane::storage
