// Speed of the session's item writes, imports and verified backups on a vault of
// 10,000 logins, each printed beside its target:
//   - saving one changed item, the index update included: under 5 ms;
//   - an import of 10,000 items, preview and apply together: under 2 s (into an
//     empty vault, the same batch again into the vault that now holds it, and
//     10,000 other items into a vault of 10,000);
//   - a verified backup of the vault (every row, history entry and archived
//     version read back, then the copy): under 2 s;
//   - through the command dispatcher, as the interface calls them: the vault
//     snapshot of the 10,000-item vault under 15 ms, one save_item under 3 ms in
//     the 10,000-item vault and in one of 100,000, the
//     deletion of a collection holding 100 of the items under 10 ms, the
//     commit of a 10,000-row browser CSV (the text sent inside the arguments,
//     parsed, written and reported) under 2 s, into an empty vault and into one of
//     10,000 other items, the commit of a 1PUX archive of 10,000 items (sent as
//     the raw body) under 3 s, into an empty vault, into the vault that already holds
//     it, and into one of 10,000 other items, and the password health report of a
//     10,000-item vault under 300 ms;
//   - through the command dispatcher, an item with a 1 MB note and a full history of
//     30 earlier states: save_item under 400 ms, get_item under 200 ms;
//   - through the command dispatcher, a local backup of the 10,000-item vault (the
//     verified copy, the account snapshot, the registry and retention) under 1 s, and
//     a restore of it (checks, safety snapshot, both live files replaced) under 2 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/bench_support.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/import/tests/onepux_archive.hpp"
#include "core/password/generator.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/command_rows.hpp"
#include "desktop/ipc/command_table.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/lifecycle_state.hpp"
#include "desktop/state/shortcut_status.hpp"
#include "desktop/testing/memory_keychain.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using corvane::bench::must;

constexpr std::size_t kVaultItems = 10'000;
constexpr std::size_t kEditedItems = 1'000;  // items with a history entry and an archived version

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// A login as people keep them: a name, a user name, a password, an address or
// two, now and then a note and a tag.
vault::VaultItem make_item(std::mt19937_64& random, std::size_t i) {
    static const std::vector<std::string> kBrands = {
        "Amazon", "GitHub", "Netflix", "Citibank", "Dropbox", "Slack", "PayPal",  "Reddit",
        "Steam",  "Adobe",  "Airbnb",  "Notion",   "Proton",  "Monzo", "Discord", "Home Router"};
    const std::string& brand = kBrands[random() % kBrands.size()];
    auto item = vault::VaultItem::create(vault::ItemType::Login,
                                         common::SecretString(brand + " " + std::to_string(i)),
                                         common::SystemClock().now());
    auto section = vault::Section::create("default", "Details");
    section.add_field(
        vault::Field::text("username", "Username", "user" + std::to_string(i) + "@mail.example"));
    section.add_field(
        vault::Field::password("password", "Password", "pw-" + std::to_string(random()) + "-Xq9!"));
    std::string host;
    for (char c : brand) {
        if (c != ' ')
            host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    section.add_field(vault::Field::url("url", "Website", "https://www." + host + ".com/login"));
    if (random() % 4 == 0) section.add_field(vault::Field::url("url2", "Website", host + ".net"));
    item.sections.push_back(std::move(section));
    if (random() % 5 == 0) item.notes = "Security questions: first pet, first school.";
    if (random() % 4 == 0) item.tags = {"work"};
    return item;
}

std::vector<vault::VaultItem> make_items(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<vault::VaultItem> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.push_back(make_item(random, i));
    return items;
}

crypto::DatabaseKey bench_db_key() {
    crypto::DatabaseKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key.bytes()[i] = static_cast<std::uint8_t>(0x3c ^ i);
    return key;
}

// A folder of vault files that goes away with the program.
class BenchDir {
public:
    BenchDir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("corvane-session-bench-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~BenchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path file(const std::string& name) {
        return path_ / (name + "-" + std::to_string(++files_) + ".db");
    }

private:
    std::filesystem::path path_;
    std::size_t files_ = 0;
};

BenchDir& bench_dir() {
    static BenchDir dir;
    return dir;
}

const core::session::V1KeyMaterial& material() {
    static const core::session::V1KeyMaterial keys = bench::fresh_key_material();
    return keys;
}
const crypto::SymmetricKey& symmetric_key() {
    static const crypto::SymmetricKey key = must(crypto::SymmetricKey::generate(), "key");
    return key;
}

// An unlocked session over a new vault file holding `items`.
void open_session(core::session::SessionHandle& session, const std::filesystem::path& path,
                  const std::vector<vault::VaultItem>& items) {
    auto db = must(storage::Database::open_or_create(path, bench_db_key(), session.clock()),
                   "create vault");
    session.set_v1_keys(material());
    session.set_db(std::move(db));
    must(session.unlock_with_session(crypto::UnlockedSession(symmetric_key())), "unlock");
    if (!items.empty()) must(session.batch_save_items(items), "write items");
}

// The 10,000-item vault of the save and backup benchmarks, with history: the
// first kEditedItems items were saved once more with a change.
struct SharedVault {
    std::filesystem::path path;
    std::vector<vault::VaultItem> items;
};

const SharedVault& shared_vault() {
    static const SharedVault vault = [] {
        SharedVault v;
        v.path = bench_dir().file("vault");
        v.items = make_items(kVaultItems, 20240501);
        core::session::SessionHandle session(bench::system_clock());
        open_session(session, v.path, v.items);
        for (std::size_t i = 0; i < kEditedItems; ++i) {
            auto edited = must(session.get_item(v.items[i].id), "read");
            edited.notes = "Changed once.";
            must(session.save_item(edited), "edit");
        }
        session.lock();
        return v;
    }();
    return vault;
}

// An unlocked session over a vault file made here before, or the shared vault.
void open_file(core::session::SessionHandle& session, const std::filesystem::path& path) {
    session.set_v1_keys(material());
    session.set_db(must(storage::Database::open(path, bench_db_key(), session.clock()), "open"));
    must(session.unlock_with_session(crypto::UnlockedSession(symmetric_key())), "unlock");
}
void open_shared(core::session::SessionHandle& session) { open_file(session, shared_vault().path); }

struct Figure {
    double median_ms = 0;
    double p99_ms = 0;
    double target_ms = 0;      // for the median
    double p99_target_ms = 0;  // none when 0
};
std::map<std::string, Figure> figures;

void BM_SaveOneItem(benchmark::State& state) {
    const SharedVault& v = shared_vault();
    core::session::SessionHandle session(bench::system_clock());
    open_shared(session);
    std::mt19937_64 random(7);
    std::vector<double> times;
    std::size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto item = must(session.get_item(v.items[random() % v.items.size()].id), "read");
        item.sections[0].fields[1].value = common::SecretString("pw-" + std::to_string(++n));
        state.ResumeTiming();
        const auto start = Clock::now();
        must(session.save_item(item), "save");
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["save one item, 10,000-item vault"] = {percentile(times, 0.5), percentile(times, 0.99),
                                                   5.0};
}

enum class ImportCase { IntoEmptyVault, SameBatchAgain, IntoFullVault };

void BM_ImportPreviewAndApply(benchmark::State& state) {
    const auto which = static_cast<ImportCase>(state.range(0));
    const auto batch = make_items(kVaultItems, 99);
    const auto vault_items = which == ImportCase::IntoFullVault ? make_items(kVaultItems, 5)
                                                                : std::vector<vault::VaultItem>();
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        core::session::SessionHandle session(bench::system_clock());
        open_session(session, bench_dir().file("import"),
                     which == ImportCase::SameBatchAgain ? batch : vault_items);
        state.ResumeTiming();
        const auto start = Clock::now();
        const auto preview = must(session.preview_import({}, batch), "preview");
        const auto outcome =
            must(session.batch_import_with_options_and_alignment({}, batch, false, false), "apply");
        const auto elapsed = Clock::now() - start;
        benchmark::DoNotOptimize(preview);
        if (outcome.new_items + outcome.existing_items != batch.size()) {
            state.SkipWithError("the import did not see every item");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
        state.PauseTiming();
        session.lock();
        state.ResumeTiming();
    }
    static const char* const kNames[] = {
        "import 10,000 into an empty vault",
        "import the same 10,000 again",
        "import 10,000 into a 10,000-item vault",
    };
    figures[kNames[state.range(0)]] = {percentile(times, 0.5), percentile(times, 0.99), 2000.0};
}

void BM_VerifiedBackup(benchmark::State& state) {
    core::session::SessionHandle session(bench::system_clock());
    open_shared(session);
    std::vector<double> times;
    for (auto _ : state) {
        const auto destination = bench_dir().file("backup");
        const auto start = Clock::now();
        const auto counts = must(session.create_verified_database_backup(destination), "backup");
        const auto elapsed = Clock::now() - start;
        if (counts.item_count != kVaultItems) {
            state.SkipWithError("the backup did not check every item");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
        state.PauseTiming();
        std::filesystem::remove(destination);
        state.ResumeTiming();
    }
    figures["verified backup, 10,000-item vault"] = {percentile(times, 0.5),
                                                     percentile(times, 0.99), 2000.0};
}

// The vault of the health report: the shared vault's logins with passwords as people
// have them, since the strength estimator's time depends on them: nine in ten made by
// the program's generator (20 characters of every class), one in ten picked by hand
// from a few favourites, so that some are weak and some reused. (The shared vault's
// own passwords, one long run of digits each, are the estimator's slowest case.)
const std::filesystem::path& health_vault() {
    static const std::filesystem::path path = [] {
        static const std::vector<std::string> kFavourites = {
            "Summer2019!", "bluefish42", "password1",   "Liverpool1984",
            "iloveyou2",   "Monkey!23",  "qwerty12345", "Charlie2010"};
        auto items = make_items(kVaultItems, 20240501);
        std::mt19937_64 random(42);
        for (auto& item : items) {
            item.sections[0].fields[1].value =
                random() % 10 == 0
                    ? common::SecretString(kFavourites[random() % kFavourites.size()])
                    : core::password::generate_password({.length = 20,
                                                         .uppercase = true,
                                                         .lowercase = true,
                                                         .digits = true,
                                                         .symbols = true,
                                                         .exclude_ambiguous = true});
        }
        const auto file = bench_dir().file("health");
        core::session::SessionHandle session(bench::system_clock());
        open_session(session, file, items);
        session.lock();
        return file;
    }();
    return path;
}

// The program's own command table and dispatcher over the shared vault, answering
// through the same one-shot reply as the interface's calls.
class DispatchRig {
public:
    DispatchRig()
        : DispatchRig([](core::session::SessionHandle& session) { open_shared(session); }) {}
    // Over a new vault holding `items`.
    explicit DispatchRig(const std::vector<vault::VaultItem>& items)
        : DispatchRig([&](core::session::SessionHandle& session) {
              open_session(session, bench_dir().file("commands"), items);
          }) {}

    template <class Open>
    explicit DispatchRig(Open open) {
        state_ = std::make_unique<desktop::AppState>(bench_dir().file("state"),
                                                     desktop::testing::memory_keychain_services(),
                                                     bench::system_clock());
        open(*state_->session());
        services_ = std::make_unique<desktop::CommandServices>(desktop::CommandServices{
            *state_, *state_->auto_lock(), lifecycle_, shortcuts_, shell_, runtime_.executor()});
    }
    ~DispatchRig() { runtime_.stop(); }

    desktop::AppState& state() { return *state_; }

    // The answer's JSON; a failure ends the benchmark program.
    std::string call(std::string name, std::string_view body) {
        return std::string(answer(std::move(name), body).json.view());
    }

    // The body as raw bytes, as the interface sends a file.
    std::string call_raw(std::string name, std::span<const std::uint8_t> bytes) {
        return std::string(dispatch(std::move(name), desktop::Body{desktop::Body::Kind::Raw,
                                                                   common::SecretBytes(bytes)})
                               .json.view());
    }

    // The answer as the dispatcher hands it over, not copied.
    desktop::Answer answer(std::string name, std::string_view body) {
        return dispatch(
            std::move(name),
            desktop::Body{desktop::Body::Kind::Json,
                          common::SecretBytes(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))});
    }

    desktop::Answer dispatch(std::string name, desktop::Body body) {
        auto promise = std::make_shared<std::promise<desktop::Answer>>();
        auto future = promise->get_future();
        desktop::Invocation invocation{name, std::move(body), "main",
                                       desktop::Reply(std::make_unique<Responder>(promise))};
        desktop::Dispatcher dispatcher(table_, *services_);
        if (!dispatcher.dispatch(invocation)) {
            std::fprintf(stderr, "%s is not built\n", name.c_str());
            std::abort();
        }
        desktop::Answer answer = future.get();
        if (answer.status != desktop::AnswerStatus::Ok) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(),
                         std::string(answer.json.view()).c_str());
            std::abort();
        }
        return answer;
    }

private:
    struct Responder final : desktop::Responder {
        explicit Responder(std::shared_ptr<std::promise<desktop::Answer>> p)
            : answer(std::move(p)) {}
        void send(desktop::Answer a) noexcept override { answer->set_value(std::move(a)); }
        std::shared_ptr<std::promise<desktop::Answer>> answer;
    };
    struct NullShell final : desktop::Shell {
        void emit(std::string_view, std::string) override {}
        void emit_to(std::string_view, std::string_view, std::string) override {}
        void request_exit(int) override {}
    };

    desktop::AsyncRuntime runtime_{2, 2};
    std::unique_ptr<desktop::AppState> state_;
    desktop::LifecycleState lifecycle_;
    desktop::GlobalShortcutStatusState shortcuts_;
    NullShell shell_;
    std::unique_ptr<desktop::CommandServices> services_;
    const desktop::CommandTable table_{desktop::commands::command_rows()};
};

void BM_DispatchVaultSnapshot(benchmark::State& state) {
    DispatchRig rig;
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        const desktop::Answer answer = rig.answer("get_vault_snapshot", "{}");
        const auto elapsed = Clock::now() - start;
        benchmark::DoNotOptimize(answer.json.view().data());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["get_vault_snapshot via dispatcher, 10,000"] = {percentile(times, 0.5),
                                                            percentile(times, 0.99), 15.0, 25.0};
}

// The health report as the interface asks for it: every item read and decrypted, the
// report, its JSON, through the dispatcher.
void BM_DispatchHealthReport(benchmark::State& state) {
    DispatchRig rig(
        [](core::session::SessionHandle& session) { open_file(session, health_vault()); });
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        const desktop::Answer answer = rig.answer("get_health_report", "{}");
        const auto elapsed = Clock::now() - start;
        if (answer.json.view().find("\"reused_groups\":[{") == std::string_view::npos) {
            state.SkipWithError("the report found no reused password");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["get_health_report via dispatcher, 10,000"] = {percentile(times, 0.5),
                                                           percentile(times, 0.99), 300.0};
}

// One save through the dispatcher, in the shared vault of 10,000 items and in one of
// 100,000: the index update must not grow with the vault (the fsync per save stays).
void BM_DispatchSaveItem(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<vault::VaultItem> large;
    if (count != kVaultItems) large = make_items(count, 20240502);
    const std::vector<vault::VaultItem>& items = large.empty() ? shared_vault().items : large;
    auto rig =
        large.empty() ? std::make_unique<DispatchRig>() : std::make_unique<DispatchRig>(large);
    std::mt19937_64 random(11);
    std::vector<double> times;
    std::size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = items[random() % items.size()].id.to_string();
        auto item =
            must(vault::deserialize(rig->call("get_item", "{\"id\":\"" + id + "\"}")), "read");
        item.sections[0].fields[1].value = common::SecretString("pw-" + std::to_string(++n));
        const std::string body = "{\"item\":" + std::string(vault::serialize(item).view()) +
                                 ",\"expectedUpdatedAt\":\"" +
                                 common::format_rfc3339_offset(item.updated_at) + "\"}";
        state.ResumeTiming();
        const auto start = Clock::now();
        rig->call("save_item", body);
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures[count == kVaultItems ? "save_item via dispatcher, 10,000"
                                 : "save_item via dispatcher, 100,000"] = {
        percentile(times, 0.5), percentile(times, 0.99), 3.0};
}

// One item with a 1 MB note, changed 30 times through the dispatcher, so that its
// history is full (30 earlier states, each the whole item) and it has archived versions
// and queued syncs as a vault that is used has them; beside it 1,000 logins.
constexpr std::size_t kLongHistoryEdits = 30;
constexpr std::size_t kLongNoteBytes = 1'000'000;

// A note of the size people paste in (a key file, a log, a long letter): lines of prose
// with the quotes, tabs and accents that the JSON has to escape.
std::string long_note() {
    std::string note;
    note.reserve(kLongNoteBytes + 128);
    for (std::size_t line = 0; note.size() < kLongNoteBytes; ++line) {
        note += "Line " + std::to_string(line) +
                ": the \"spare\" key is with Zoë,\tcode 4711 \\ call before 9pm.\n";
    }
    return note;
}

struct LongHistoryRig {
    DispatchRig rig{make_items(1'000, 31)};
    std::string id;
    std::size_t edits = 0;

    LongHistoryRig() {
        auto item = vault::VaultItem::create(vault::ItemType::SecureNote,
                                             common::SecretString("Server notes"),
                                             common::SystemClock().now());
        item.notes = common::SecretString(long_note());
        auto section = vault::Section::create("default", "Details");
        section.add_field(vault::Field::text("pin", "PIN", "0"));
        item.sections.push_back(std::move(section));
        id = item.id.to_string();
        must(rig.state().session()->save_item(item), "create the long item");
        for (std::size_t i = 0; i < kLongHistoryEdits; ++i) rig.call("save_item", edit_body());
    }

    std::string get_body() const { return "{\"id\":\"" + id + "\"}"; }

    // The item as the editor sends it back after one small change: the whole item as
    // get_item answered it, history included, with its change time as the precondition.
    std::string edit_body() {
        auto item = must(vault::deserialize(rig.call("get_item", get_body())), "read");
        item.sections[0].fields[0].value = common::SecretString(std::to_string(++edits));
        return "{\"item\":" + std::string(vault::serialize(item).view()) +
               ",\"expectedUpdatedAt\":\"" + common::format_rfc3339_offset(item.updated_at) + "\"}";
    }
};

LongHistoryRig& long_history_rig() {
    static LongHistoryRig rig;
    return rig;
}

void BM_DispatchSaveItemLongHistory(benchmark::State& state) {
    LongHistoryRig& r = long_history_rig();
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string body = r.edit_body();
        state.ResumeTiming();
        const auto start = Clock::now();
        r.rig.call("save_item", body);
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["save_item, 1 MB note, 30 earlier states"] = {percentile(times, 0.5),
                                                          percentile(times, 0.99), 400.0};
}

void BM_DispatchGetItemLongHistory(benchmark::State& state) {
    LongHistoryRig& r = long_history_rig();
    std::vector<double> times;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const desktop::Answer answer = r.rig.answer("get_item", r.get_body());
        const auto elapsed = Clock::now() - start;
        bytes = answer.json.view().size();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    state.counters["answer_mb"] = static_cast<double>(bytes) / 1e6;
    figures["get_item, 1 MB note, 30 earlier states"] = {percentile(times, 0.5),
                                                         percentile(times, 0.99), 200.0};
}

// Deleting a collection of 100 of the 10,000 items through the dispatcher: its items move
// to the top level, their summaries re-indexed (the rest of the index is left alone).
void BM_DispatchDeleteFolder(benchmark::State& state) {
    const SharedVault& v = shared_vault();
    DispatchRig rig;
    auto& session = *rig.state().session();
    std::vector<double> times;
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto answer =
            must(common::json::parse(rig.call(
                     "create_folder", "{\"name\":\"Bench " + std::to_string(++round) + "\"}")),
                 "folder");
        const std::string folder = answer.get<std::string>();
        std::vector<common::Uuid> ids;
        for (std::size_t i = 0; i < 100; ++i)
            ids.push_back(v.items[(round * 100 + i) % v.items.size()].id);
        must(session.with_db(
                 [&](storage::Database& db) -> std::expected<void, storage::StorageError> {
                     for (const auto& id : ids) {
                         if (auto moved =
                                 db.execute("UPDATE vault_items SET folder_id = ?1 WHERE id = ?2",
                                            folder, id.to_string());
                             !moved)
                             return std::unexpected(moved.error());
                     }
                     return {};
                 }),
             "move into the folder");
        must(session.reindex_items(ids), "index the moves");
        const std::string body = "{\"id\":\"" + folder + "\"}";
        state.ResumeTiming();
        const auto start = Clock::now();
        rig.call("delete_folder", body);
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["delete_folder of 100 via dispatcher, 10,000"] = {percentile(times, 0.5),
                                                              percentile(times, 0.99), 10.0};
}

// The generator's logins as a browser exports them: name, url, username, password, note.
std::string browser_csv(const std::vector<vault::VaultItem>& items) {
    const auto field = [](std::string& out, std::string_view value) {
        out += '"';
        for (const char c : value) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    };
    std::string csv = "name,url,username,password,note\r\n";
    for (const vault::VaultItem& item : items) {
        const auto& fields = item.sections[0].fields;
        field(csv, item.name.view());
        csv += ',';
        field(csv, fields[2].value.view());
        csv += ',';
        field(csv, fields[0].value.view());
        csv += ',';
        field(csv, fields[1].value.view());
        csv += ',';
        field(csv, item.notes.view());
        csv += "\r\n";
    }
    return csv;
}

enum class CsvImportCase { IntoEmptyVault, IntoFullVault };

void BM_DispatchCommitCsvImport(benchmark::State& state) {
    const auto which = static_cast<CsvImportCase>(state.range(0));
    const std::string body = "{\"source\":\"chrome_csv\",\"content\":" +
                             common::json::write(browser_csv(make_items(kVaultItems, 77))) + "}";
    const auto vault_items = which == CsvImportCase::IntoFullVault
                                 ? make_items(kVaultItems, 5)
                                 : std::vector<vault::VaultItem>();
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<DispatchRig>(vault_items);
        state.ResumeTiming();
        const auto start = Clock::now();
        const std::string report = rig->call("commit_import_data", body);
        const auto elapsed = Clock::now() - start;
        if (report.find("\"imported\":10000,") == std::string::npos) {
            state.SkipWithError("the commit did not write every row");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
    static const char* const kNames[] = {
        "commit 10,000-row CSV, empty vault",
        "commit 10,000-row CSV, 10,000-item vault",
    };
    figures[kNames[state.range(0)]] = {percentile(times, 0.5), percentile(times, 0.99), 2000.0};
}

enum class PuxImportCase { IntoEmptyVault, SameArchiveAgain, IntoFullVault };

// The commit of a 1PUX archive of 10,000 items as the interface sends it (the
// archive's bytes as the raw request body): read, converted, matched against the
// vault, written and reported.
void BM_DispatchCommitPuxImport(benchmark::State& state) {
    const auto which = static_cast<PuxImportCase>(state.range(0));
    const auto archive = core::import::testing::realistic_archive(kVaultItems, 3, 2024);
    const auto vault_items = which == PuxImportCase::IntoFullVault
                                 ? make_items(kVaultItems, 5)
                                 : std::vector<vault::VaultItem>();
    const std::string expected = which == PuxImportCase::SameArchiveAgain
                                     ? "\"existing_items\":10000,"
                                     : "\"imported\":10000,";
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<DispatchRig>(vault_items);
        if (which == PuxImportCase::SameArchiveAgain)
            rig->call_raw("commit_onepassword_pux", archive);
        state.ResumeTiming();
        const auto start = Clock::now();
        const std::string report = rig->call_raw("commit_onepassword_pux", archive);
        const auto elapsed = Clock::now() - start;
        if (report.find(expected) == std::string::npos) {
            state.SkipWithError("the commit did not account for every item");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
    static const char* const kNames[] = {
        "commit 10,000-item 1PUX via dispatcher, empty",
        "commit the same 1PUX again via dispatcher",
        "commit 10,000-item 1PUX via dispatcher, 10,000",
    };
    figures[kNames[state.range(0)]] = {percentile(times, 0.5), percentile(times, 0.99), 3000.0};
}

// An application state whose data folder holds a copy of the shared vault, open in its
// session, and an account file: what create_backup and restore_backup work on.
void open_in_data_folder(DispatchRig& rig) {
    const std::filesystem::path dir = rig.state().data_dir();
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(shared_vault().path, dir / "vault.db",
                               std::filesystem::copy_options::overwrite_existing);
    core::account::AccountMeta account;
    account.email = "bench@example.com";
    account.enc_symmetric_key = {1, 2, 3};
    account.kdf_params = {
        .algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1};
    account.created_at = "2024-05-01T00:00:00Z";
    if (auto saved = core::account::AccountStore(dir).save(account); !saved) {
        std::fprintf(stderr, "account file: %s\n", saved.error().c_str());
        std::abort();
    }
    open_file(*rig.state().session(), dir / "vault.db");
}

void BM_DispatchCreateBackup(benchmark::State& state) {
    DispatchRig rig([](core::session::SessionHandle&) {});
    open_in_data_folder(rig);
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string made = rig.call("create_backup", "{}");
        const auto elapsed = Clock::now() - start;
        if (made.find("\"item_count\":10000") == std::string::npos) {
            state.SkipWithError("the backup did not hold every item");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["create_backup via dispatcher, 10,000"] = {percentile(times, 0.5),
                                                       percentile(times, 0.99), 1000.0};
}

// The whole restore: the request's checks, the safety snapshot of the open vault, the
// session closed, both files replaced. The vault is opened again between runs, untimed.
void BM_DispatchRestoreBackup(benchmark::State& state) {
    DispatchRig rig([](core::session::SessionHandle&) {});
    open_in_data_folder(rig);
    const auto made = must(common::json::parse(rig.call("create_backup", "{}")), "backup answer");
    const std::string args =
        "{\"filename\":" + common::json::write(made["filename"].get<std::string>()) +
        ",\"sha256\":" + common::json::write(made["sha256"].get<std::string>()) + "}";
    std::vector<double> times;
    for (auto _ : state) {
        state.PauseTiming();
        if (!rig.state().session()->is_unlocked())
            open_file(*rig.state().session(), rig.state().data_dir() / "vault.db");
        state.ResumeTiming();
        const auto start = Clock::now();
        const std::string answer = rig.call("restore_backup", args);
        const auto elapsed = Clock::now() - start;
        benchmark::DoNotOptimize(answer.data());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        times.push_back(ms(elapsed));
    }
    figures["restore_backup via dispatcher, 10,000"] = {percentile(times, 0.5),
                                                        percentile(times, 0.99), 2000.0};
}

BENCHMARK(BM_DispatchCreateBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DispatchRestoreBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Enough calls for a 99th percentile that is not simply the slowest call.
BENCHMARK(BM_DispatchVaultSnapshot)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_DispatchHealthReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DispatchSaveItem)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_DispatchSaveItemLongHistory)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_DispatchGetItemLongHistory)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_DispatchDeleteFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SaveOneItem)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ImportPreviewAndApply)
    ->Arg(static_cast<int>(ImportCase::IntoEmptyVault))
    ->Arg(static_cast<int>(ImportCase::SameBatchAgain))
    ->Arg(static_cast<int>(ImportCase::IntoFullVault))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DispatchCommitCsvImport)
    ->Arg(static_cast<int>(CsvImportCase::IntoEmptyVault))
    ->Arg(static_cast<int>(CsvImportCase::IntoFullVault))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DispatchCommitPuxImport)
    ->Arg(static_cast<int>(PuxImportCase::IntoEmptyVault))
    ->Arg(static_cast<int>(PuxImportCase::SameArchiveAgain))
    ->Arg(static_cast<int>(PuxImportCase::IntoFullVault))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_VerifiedBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // The session logs every save and unlock; CORVANE_BENCH_LOG=1 keeps those lines.
    spdlog::set_level(std::getenv("CORVANE_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!figures.empty()) {
        std::printf("\n%-42s %11s %11s %11s %11s %4s\n", "", "median", "p99", "target",
                    "p99 target", "ok");
        for (const auto& [name, f] : figures) {
            const bool ok =
                f.median_ms < f.target_ms && (f.p99_target_ms == 0 || f.p99_ms <= f.p99_target_ms);
            const std::string p99_target =
                f.p99_target_ms == 0 ? "-"
                                     : "<= " + std::to_string(std::lround(f.p99_target_ms)) + " ms";
            std::printf("%-42s %8.2f ms %8.2f ms %6s%.0f ms %11s %4s\n", name.c_str(), f.median_ms,
                        f.p99_ms, "< ", f.target_ms, p99_target.c_str(), ok ? "yes" : "NO");
        }
    }
    return 0;
}
