// Unlock speed on generated vaults of 1,000, 10,000 and 100,000 items at the
// default costs (Argon2id 64 MiB, 3 passes, 4 lanes; PBKDF2 600,000 rounds).
// Printed apart: the key derivation (both derivations on their two threads, the
// database opened on its one) and the rest (key material, listing the rows,
// opening and parsing every item, building the index). The anchor is the argon2
// command-line tool at the same costs, measured in the same run.
//
// Targets: the rest under 120 ms for 10,000 items and linear beyond; the whole
// unlock within 1.2 x (the slower derivation + the rest). The unlock command through
// the command layer (dispatch, account file, keychain, blocking pool, answer rows) on
// 10,000 items: within 1.2 x the slower derivation + 150 ms. The peak memory of the
// unlock of 100,000 items, in a fresh process: at most 200 MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/bench_support.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/session/password_unlock.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/master_key.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/command_rows.hpp"
#include "desktop/ipc/command_table.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/platform/linux_biometric.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/lifecycle_state.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/state/shortcut_status.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "storage/folders.hpp"

// Measures an unlock from several sides: whole, only the part after the key derivation, through
// the command dispatcher, and for peak memory in a child process. vault_of generates a vault per
// item count on first use, and the benchmarks of that size share its files. Each benchmark leaves
// its medians in variables at file level, where zero means not measured; main prints the tables
// from them once the library has finished. The same program serves as the measuring child when
// main finds the child flag, and the generated folders are deleted at the end of main.
extern char** environ;

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using corvane::bench::must;

// The password and the e-mail address go into both derivations, in generate() and again at each
// unlock. The measuring child takes them from these constants too, not from its parameter file.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kEmail = "bench@example.com";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Picks the value at the rounded position p x (n - 1). With ten values, p = 0.5 gives 4.5 + 0.5 =
// 5, the sixth smallest. It sorts its own copy, so the caller's order stays. No values give 0,
// which main takes as not measured.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// A login as people keep them: a name, a user name, a password, one or two
// addresses, now and then a note and a tag.
vault::VaultItem make_item(std::mt19937_64& random, std::size_t i) {
    // BM_UnlockAndSearch queries one of these names and fails when nothing is found, so that name
    // has to stay in the list.
    static const std::vector<std::string> kBrands = {
        "Amazon", "GitHub", "Netflix", "Citibank", "Dropbox", "Slack", "PayPal",  "Reddit",
        "Steam",  "Adobe",  "Airbnb",  "Notion",   "Proton",  "Monzo", "Discord", "Home Router"};
    // Each item takes the same six draws whatever they decide, so one more draw would change all
    // the items after it.
    const std::string& brand = kBrands[random() % kBrands.size()];
    auto item = vault::VaultItem::create(vault::ItemType::Login,
                                         common::SecretString(brand + " " + std::to_string(i)),
                                         common::SystemClock().now());
    // Spreads the times from 1,600,000,000 up to just under 1,700,000,000 seconds, so the rows do
    // not share a single update time.
    item.updated_at = {.seconds = 1'600'000'000 + static_cast<std::int64_t>(random() % 100'000'000),
                       .nanos = 0};
    auto section = vault::Section::create("default", "Details");
    section.add_field(
        vault::Field::text("username", "Username", "user" + std::to_string(i) + "@mail.example"));
    section.add_field(
        vault::Field::password("password", "Password", "pw-" + std::to_string(random()) + "-Xq9!"));
    std::string host;
    // Lower-cases the name and drops blanks, so "Home Router" becomes homerouter. The cast to
    // unsigned char matters because tolower is undefined for negative values.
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

// All that an unlock needs besides the password and the e-mail address. db_key and symmetric_key
// are kept in the clear so that BM_AfterDerivation can start where the derivations end.
struct BenchVault {
    std::filesystem::path dir;
    crypto::SecretKey secret_key;
    // generate() derives the keys without passing any parameters, so other values here would make
    // an unlock derive a different master key.
    crypto::KdfParams params;  // the defaults
    crypto::SealedBlob enc_symmetric_key;
    crypto::SealedBlob enc_v1_key_material;
    crypto::DatabaseKey db_key;
    crypto::SymmetricKey symmetric_key;

    std::filesystem::path db_path() const { return dir / "vault.db"; }
};

// Derives the keys as an account would, seals the symmetric key under the master key, writes the
// rows in one import, and finally unlocks once to obtain the sealed key material.
BenchVault generate(std::size_t count) {
    BenchVault v;
    std::random_device seed;
    // The random number keeps runs apart; the count keeps the sizes of one run apart.
    v.dir = std::filesystem::temp_directory_path() /
            ("corvane-unlock-bench-" + std::to_string(seed()) + "-" + std::to_string(count));
    std::filesystem::create_directories(v.dir);
    v.secret_key = must(crypto::SecretKey::generate(), "secret key");
    v.symmetric_key = must(crypto::SymmetricKey::generate(), "symmetric key");
    const auto master =
        must(crypto::derive_master_key(kPassword, v.secret_key.bytes(), kEmail), "master key");
    v.enc_symmetric_key = must(v.symmetric_key.encrypt_with(master), "seal key");
    v.db_key = crypto::derive_db_key(kPassword, v.secret_key.bytes(), kEmail);

    const core::session::V1KeyMaterial material = bench::fresh_key_material();

    // Each size has its own repeatable sequence for names, times and passwords. Keys are generated
    // separately and differ from run to run.
    std::mt19937_64 random(20240501 + count);
    std::vector<storage::VaultItemRecord> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto item = make_item(random, i);
        const auto json = vault::serialize(item);
        // One key per item, wrapped under the vault key, so an unlock has to unwrap and decrypt
        // each item separately.
        const auto item_key = must(crypto::ItemKey::generate(), "item key");
        rows.push_back({.id = item.id,
                        .data = must(item_key.encrypt(json.bytes()), "seal item"),
                        .revision = 1,
                        .updated_at = item.updated_at,
                        .deleted = false,
                        .folder_id = std::nullopt,
                        .favorite = random() % 20 == 0,
                        .enc_item_key = must(item_key.wrap(material.vault_key), "wrap")});
    }
    auto db = must(storage::Database::open_or_create(v.db_path(), v.db_key, bench::system_clock()),
                   "create vault");
    must(db.batch_import_folders_items_and_settings({}, rows, {}), "write rows");
    // Moves the rows into the main file before the vault is used, so the measured opens do not
    // begin with a long write-ahead log.
    must(db.wal_checkpoint(), "checkpoint");

    // The key material is stored sealed under the symmetric key, so a session holding that key is
    // needed to export it. This is the reason for an unlock during generation.
    core::session::SessionHandle session(bench::system_clock());
    session.set_v1_keys(material);
    session.set_db(std::move(db));
    must(session.unlock_with_session(crypto::UnlockedSession(v.symmetric_key)), "first unlock");
    v.enc_v1_key_material = must(session.export_encrypted_v1_key_material(), "export").value();
    return v;
}

std::map<std::size_t, BenchVault>& vaults() {
    static std::map<std::size_t, BenchVault> cache;
    return cache;
}

// Generates on the first request, which the benchmarks make before their loops, so the cost is not
// timed. The returned reference stays valid when other sizes are added, because a std::map does
// not move its elements.
const BenchVault& vault_of(std::size_t count) {
    auto it = vaults().find(count);
    if (it == vaults().end()) it = vaults().emplace(count, generate(count)).first;
    return it->second;
}

// Two benchmarks fill one entry: BM_Unlock the derivation and whole times, BM_AfterDerivation the
// rest. A row in the table is complete only when both ran for that count.
struct Figures {
    double derivation_ms = 0;  // median, whole unlock runs
    double whole_ms = 0;
    double rest_median_ms = 0;
    double rest_p99_ms = 0;
};
// Ordered by item count, which gives the printed table its rising order.
std::map<std::size_t, Figures> figures;
// These stay 0 until their benchmark has finished; main checks for that before it divides by the
// command-line figure.
double argon2_cli_ms = 0;
double argon2_ours_ms = 0;
double pbkdf2_ours_ms = 0;

// The whole unlock as the unlock command runs it.
void BM_Unlock(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchVault& v = vault_of(count);
    std::vector<double> whole;
    std::vector<double> derivation;
    for (auto _ : state) {
        // A new session per round, so nothing unlocked earlier shortens the next unlock.
        core::session::SessionHandle session(bench::system_clock());
        const core::session::PasswordUnlockRequest request{
            .db_path = v.db_path(),
            .password = kPassword,
            .secret_key = v.secret_key,
            .email = kEmail,
            .enc_symmetric_key = v.enc_symmetric_key,
            .kdf_params = v.params,
            .enc_v1_key_material = std::span<const std::uint8_t>(v.enc_v1_key_material),
            .derive_master_key = {}};
        const auto start = Clock::now();
        const auto timings = core::session::unlock_with_password(session, request);
        const auto elapsed = Clock::now() - start;
        if (!timings) {
            state.SkipWithError("unlock failed");
            return;
        }
        // With UseManualTime this is the time the library reports, and it expects seconds.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        whole.push_back(ms(elapsed));
        // Measured inside the unlock itself, so both figures come from the same run and not from
        // two separate ones.
        derivation.push_back(ms(timings->derivation));
        state.PauseTiming();
        session.lock();  // the wipe of a large index is not part of the unlock
        state.ResumeTiming();
    }
    auto& f = figures[count];
    f.whole_ms = percentile(whole, 0.5);
    f.derivation_ms = percentile(derivation, 0.5);
    state.counters["whole_ms"] = f.whole_ms;
    state.counters["derivation_ms"] = f.derivation_ms;
}

// The part after the keys are derived: key material, rows, items, index.
void BM_AfterDerivation(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchVault& v = vault_of(count);
    std::vector<double> rest;
    for (auto _ : state) {
        core::session::SessionHandle session(bench::system_clock());
        // Opened with the stored key before the clock starts, because opening the database is
        // counted with the derivation.
        auto db = must(storage::Database::open(v.db_path(), v.db_key, session.clock()), "open");
        const crypto::UnlockedSession opened(v.symmetric_key);
        const auto start = Clock::now();
        // Key material first, then the database: unlock_with_session opens the items and needs
        // both in place. generate() follows the same order.
        must(session.restore_encrypted_v1_key_material(opened, v.enc_v1_key_material), "restore");
        session.set_db(std::move(db));
        must(session.unlock_with_session(opened), "unlock");
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        rest.push_back(ms(elapsed));
        // Comes after the time was taken, so wiping the index is not counted here either.
        session.lock();
    }
    auto& f = figures[count];
    f.rest_median_ms = percentile(rest, 0.5);
    // With the 15 registered rounds this is the slowest one: 0.99 x 14 + 0.5 = 14.36, cut to
    // position 14, the last.
    f.rest_p99_ms = percentile(rest, 0.99);
    state.counters["median_ms"] = f.rest_median_ms;
    state.counters["p99_ms"] = f.rest_p99_ms;
}

// ---- Peak memory of an unlock, measured in a fresh process of this program so that
// nothing this one has built or freed counts: the whole process's peak resident size
// (VmHWM) over the unlock of a vault on disk, and what stays resident while unlocked.

std::string hex(std::span<const std::uint8_t> bytes) {
    // Lower case on purpose of the pair: unhex() understands only these digits.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
    // Characters up to '9' count as decimal digits and the others as lower-case letters, so "5c"
    // becomes 5 x 16 + 12 = 92. Nothing is checked, since the text comes from hex().
    const auto digit = [](char c) {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    std::vector<std::uint8_t> out;
    // Needs a full pair each time: empty text gives no bytes, and a single character left at the
    // end is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return out;
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow the name directly, so a longer name with the same beginning does
        // not match. strtol skips the blanks before the number and stops at the unit behind it.
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    // No such line was found; a real size is never negative.
    return -1;
}

// BM_UnlockPeakMemory passes it and main compares against it, so both sides follow a change here.
constexpr const char* kPeakChildFlag = "--unlock-peak-child";

// The child: unlocks the vault the parameter file names and writes its figures.
int unlock_peak_child(const char* parameters, const char* figures_path) {
    // Four lines in the order BM_UnlockPeakMemory writes them: database path, Secret Key in its
    // display form, then the sealed symmetric key and the sealed key material in hex.
    std::ifstream in(parameters);
    std::string db_path, secret_key_text, enc_symmetric_key, enc_v1;
    std::getline(in, db_path);
    std::getline(in, secret_key_text);
    std::getline(in, enc_symmetric_key);
    std::getline(in, enc_v1);
    const auto secret_key =
        must(crypto::SecretKey::from_display_string(secret_key_text), "secret key");
    const auto sealed_key = unhex(enc_symmetric_key);
    const auto sealed_v1 = unhex(enc_v1);
    // Taken after the parameters are parsed and before a session exists, so it is the size of the
    // process without any vault.
    const long before = status_kib("VmRSS");
    core::session::SessionHandle session(bench::system_clock());
    const core::session::PasswordUnlockRequest request{
        .db_path = db_path,
        .password = kPassword,
        .secret_key = secret_key,
        .email = kEmail,
        .enc_symmetric_key = sealed_key,
        .kdf_params = crypto::KdfParams{},
        .enc_v1_key_material = std::span<const std::uint8_t>(sealed_v1),
        .derive_master_key = {}};
    must(core::session::unlock_with_password(session, request), "unlock");
    // VmHWM is a high-water mark that does not fall when memory is freed, so one reading after the
    // unlock covers its highest moment.
    const long peak = status_kib("VmHWM");
    // What the unlocked session holds, not what the allocator keeps for later.
    ::malloc_trim(0);
    // The session is still unlocked at this point, so its items and index are part of the figure.
    const long kept = status_kib("VmRSS");
    std::ofstream out(figures_path);
    out << before << ' ' << peak << ' ' << kept << '\n';
    return out ? 0 : 1;
}

// The largest values over the rounds, converted from KiB: 204,800 KiB become 200 MiB.
struct MemoryFigures {
    double before_mib = 0;  // the fresh process before the unlock
    double peak_mib = 0;
    double kept_mib = 0;
};
std::map<std::size_t, MemoryFigures> memory;

void BM_UnlockPeakMemory(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchVault& v = vault_of(count);
    const auto parameters = v.dir / "unlock-peak-parameters";
    const auto figures_path = v.dir / "unlock-peak-figures";
    {
        // The inner block closes the stream, so the whole file is on disk before a child reads it.
        std::ofstream out(parameters);
        out << v.db_path().string() << '\n'
            << v.secret_key.to_display_string().view() << '\n'
            << hex(v.enc_symmetric_key) << '\n'
            << hex(v.enc_v1_key_material) << '\n';
    }
    // Each figure keeps its own maximum, so the three may come from different rounds.
    MemoryFigures worst;
    for (auto _ : state) {
        // Removes the previous round's result; a child that fails to write could otherwise be
        // credited with old numbers.
        std::filesystem::remove(figures_path);
        // The link names the running program itself, so the child is the same binary however this
        // one was started.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string parameters_text = parameters.string();
        const std::string figures_text = figures_path.string();
        // Program name, flag and two paths make four arguments, the number main expects for the
        // child. The strings are locals that outlive the spawn call, as the pointers require.
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(kPeakChildFlag),
                        const_cast<char*>(parameters_text.c_str()),
                        const_cast<char*>(figures_text.c_str()), nullptr};
        pid_t pid = 0;
        // Reports failure through its return value. The child inherits the environment, so
        // CORVANE_BENCH_LOG applies there as well.
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("could not start the measuring process");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream in(figures_path);
        long before = 0, peak = 0, kept = 0;
        // A round counts only when the child ended normally with code 0 and all three numbers can
        // be read.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(in >> before >> peak >> kept)) {
            state.SkipWithError("the measuring process failed");
            return;
        }
        worst.before_mib = std::max(worst.before_mib, static_cast<double>(before) / 1024.0);
        worst.peak_mib = std::max(worst.peak_mib, static_cast<double>(peak) / 1024.0);
        worst.kept_mib = std::max(worst.kept_mib, static_cast<double>(kept) / 1024.0);
    }
    memory[count] = worst;
    // Only the peak goes into the library's output; main prints the other two from the map.
    state.counters["peak_mib"] = worst.peak_mib;
}

double command_ms = 0;

// Turns the dispatcher's asynchronous answer into a future. It refers to the promise on invoke()'s
// stack, which waits there for the answer. An invocation must be answered once only: a second
// set_value would throw inside a noexcept function and end the process.
class BenchResponder final : public desktop::Responder {
public:
    explicit BenchResponder(std::promise<desktop::Answer>& answer) : answer_(answer) {}
    void send(desktop::Answer answer) noexcept override { answer_.set_value(std::move(answer)); }

private:
    std::promise<desktop::Answer>& answer_;
};

// Stands where the desktop window would be and drops events and exit requests, so the commands run
// without an interface.
class BenchShell final : public desktop::Shell {
public:
    void emit(std::string_view, std::string) override {}
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void request_exit(int) override {}
};

// Sends one command and blocks until its answer is there, which lets the benchmarks time a command
// like an ordinary call.
desktop::Answer invoke(desktop::Dispatcher& dispatcher, std::string name, std::string_view body) {
    std::promise<desktop::Answer> promise;
    auto future = promise.get_future();
    desktop::Invocation invocation{
        std::move(name),
        desktop::Body{desktop::Body::Kind::Json,
                      common::SecretBytes(std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))},
        "main", desktop::Reply(std::make_unique<BenchResponder>(promise))};
    dispatcher.dispatch(invocation);
    return future.get();
}

// The program's command layer over the account of a generated vault: the account file,
// the keychain holding its Secret Key, the application state, the runtime and the
// dispatcher. `each` runs once per iteration and answers the time it measured, or none
// when a command failed.
template <class Each>
std::vector<double> through_commands(benchmark::State& state, const BenchVault& v, Each each) {
    // The same sealed keys and parameters generate() produced, written as the account file next to
    // the vault so that the command finds both in one folder.
    core::account::AccountMeta meta;
    meta.email = std::string(kEmail);
    meta.enc_symmetric_key = v.enc_symmetric_key;
    meta.kdf_params = v.params;
    meta.created_at = "2024-01-01T00:00:00Z";
    meta.enc_v1_key_material = v.enc_v1_key_material;
    must(core::account::AccountStore(v.dir).save(meta), "account file");
    // Lives in memory, so the run does not touch the user's own keychain. The Secret Key is stored
    // under the account's e-mail address.
    auto keychain = std::make_shared<desktop::testing::MemoryKeychain>();
    must(desktop::store_secret_key(*keychain, kEmail, v.secret_key.to_display_string().view()),
         "keychain");
    std::vector<double> times;
    desktop::AppState app(v.dir, {keychain, desktop::platform::linux_biometric(keychain)},
                          std::make_shared<common::SystemClock>());
    // This is the mode BM_UnlockCommand counts on to keep the cloud restore out.
    app.update_recovery()->set_read_only(true);
    desktop::AsyncRuntime runtime(2, 1);
    desktop::LifecycleState lifecycle;
    desktop::GlobalShortcutStatusState shortcuts;
    BenchShell shell;
    // Gathers the objects declared above for the dispatcher. They are declared first and so
    // destroyed after it.
    desktop::CommandServices services{app,   *app.auto_lock(),  lifecycle, shortcuts,
                                      shell, runtime.executor()};
    const desktop::CommandTable table(desktop::commands::command_rows());
    desktop::Dispatcher dispatcher(table, services);
    for (auto _ : state) {
        const std::optional<Clock::duration> elapsed = each(dispatcher);
        if (!elapsed) {
            state.SkipWithError("a command failed");
            // Leaves only the loop, not the function, because the runtime below still has to be
            // stopped.
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*elapsed).count());
        times.push_back(ms(*elapsed));
        state.PauseTiming();
        // Each round must begin with a locked session, or the next unlock would not start from the
        // lock screen's state.
        app.session()->lock();
        state.ResumeTiming();
    }
    // Ends the background work before the application state and the other locals it may use are
    // destroyed.
    runtime.stop();
    return times;
}

// The password is inserted as it is, so it must not contain a quote or a backslash, which would
// break the JSON.
const std::string kUnlockBody = R"({"password":")" + std::string(kPassword) + R"("})";

// The "unlock" command as the interface invokes it: the account file and the keychain
// are read, the derivations run on the blocking pool, the rows are answered as JSON.
// The cloud restore behind a successful unlock runs after the answer, so it is left
// out (the read-only mode skips it).
void BM_UnlockCommand(benchmark::State& state) {
    const BenchVault& v = vault_of(static_cast<std::size_t>(state.range(0)));
    const auto times = through_commands(
        state, v, [](desktop::Dispatcher& dispatcher) -> std::optional<Clock::duration> {
            const auto start = Clock::now();
            const auto answer = invoke(dispatcher, "unlock", kUnlockBody);
            if (answer.status != desktop::AnswerStatus::Ok) return std::nullopt;
            return Clock::now() - start;
        });
    // If the first round already failed there are no times and the median is 0, so main leaves its
    // line out.
    command_ms = percentile(times, 0.5);
    state.counters["median_ms"] = command_ms;
}

// What a person waits for from the lock screen to the first search: the unlock command,
// then one "search_items" over the unlocked vault, answered.
double unlock_search_ms = 0;
void BM_UnlockAndSearch(benchmark::State& state) {
    const BenchVault& v = vault_of(static_cast<std::size_t>(state.range(0)));
    const auto times = through_commands(
        state, v, [](desktop::Dispatcher& dispatcher) -> std::optional<Clock::duration> {
            // A single clock runs over both commands, so the figure includes the hand-over between
            // them.
            const auto start = Clock::now();
            const auto unlocked = invoke(dispatcher, "unlock", kUnlockBody);
            if (unlocked.status != desktop::AnswerStatus::Ok) return std::nullopt;
            const auto found = invoke(dispatcher, "search_items", R"({"query":"github"})");
            // An empty JSON list is "[]", two characters, so anything shorter than three holds no
            // match. A search that finds nothing would not show that the index is ready.
            if (found.status != desktop::AnswerStatus::Ok || found.json.view().size() < 3)
                return std::nullopt;
            return Clock::now() - start;
        });
    unlock_search_ms = percentile(times, 0.5);
    state.counters["median_ms"] = unlock_search_ms;
}

void BM_Argon2idOurs(benchmark::State& state) {
    // Made once outside the loop; only the derivation itself is timed.
    const auto secret_key = must(crypto::SecretKey::generate(), "secret key");
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto key = crypto::derive_master_key(kPassword, secret_key.bytes(), kEmail);
        benchmark::DoNotOptimize(key);
        times.push_back(ms(Clock::now() - start));
        // The list is in milliseconds and the library wants seconds: 250 ms become 0.25.
        state.SetIterationTime(times.back() / 1e3);
    }
    argon2_ours_ms = percentile(times, 0.5);
}

void BM_Pbkdf2Ours(benchmark::State& state) {
    const auto secret_key = must(crypto::SecretKey::generate(), "secret key");
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The database key's derivation, the second of the two an unlock runs. The slower of both
        // medians becomes the basis for the targets in main.
        auto key = crypto::derive_db_key(kPassword, secret_key.bytes(), kEmail);
        benchmark::DoNotOptimize(key);
        times.push_back(ms(Clock::now() - start));
        state.SetIterationTime(times.back() / 1e3);
    }
    pbkdf2_ours_ms = percentile(times, 0.5);
}

// argon2 reads the password on its standard input; the whole process is timed.
bool run_argon2_cli() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    const pid_t pid = fork();
    // The child gives up its copy of the write end. As long as one stays open, argon2 would not
    // see the end of its input.
    if (pid == 0) {
        ::close(pipe_fds[1]);
        // The printed hash would mix with the benchmark output, so standard output is discarded.
        const int output = ::open("/dev/null", O_WRONLY);
        if (output < 0) _exit(127);
        dup2(pipe_fds[0], 0);
        dup2(output, 1);
        // Same costs as the defaults: three passes, 65,536 KiB (64 MiB) and four lanes, with 32
        // bytes of output. Changed defaults have to be repeated here, or the comparison loses its
        // meaning.
        execlp("argon2", "argon2", "corvane-bench-salt", "-id", "-t", "3", "-k", "65536", "-p", "4",
               "-l", "32", "-r", static_cast<char*>(nullptr));
        // Reached only when argon2 could not be started. _exit skips the exit handlers and stream
        // buffers inherited from the parent.
        _exit(127);
    }
    ::close(pipe_fds[0]);
    // Sent without a newline, because argon2 takes its input up to the end as the password.
    const bool written = ::write(pipe_fds[1], kPassword.data(), kPassword.size()) ==
                         static_cast<ssize_t>(kPassword.size());
    ::close(pipe_fds[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return false;
    // Anything but a complete write and a normal exit with code 0 counts as not run.
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Argon2Cli(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!run_argon2_cli()) {
            state.SkipWithError("argon2 did not run (is it installed?)");
            return;
        }
        times.push_back(ms(Clock::now() - start));
        state.SetIterationTime(times.back() / 1e3);
    }
    // Not reached when the tool fails, so the value stays 0 and the ratios in the table print as
    // 0.00.
    argon2_cli_ms = percentile(times, 0.5);
}

BENCHMARK(BM_Argon2Cli)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Argon2idOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Pbkdf2Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// main looks up 10,000 and 100,000 by number to compare the time per item, so both sizes have to
// stay.
BENCHMARK(BM_AfterDerivation)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
// The same three sizes as above, so that each row of the table gets both halves of its figures.
BENCHMARK(BM_Unlock)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
// Its result is the memory counter; the time shown is that of starting and awaiting a whole
// process.
BENCHMARK(BM_UnlockPeakMemory)->Arg(100'000)->Iterations(3);
// One size only: the result goes into a single variable, and main prints it as the figure for
// 10,000 items.
BENCHMARK(BM_UnlockCommand)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_UnlockAndSearch)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    // The session's per-unlock log lines would otherwise flood the output.
    // CORVANE_BENCH_LOG=1 keeps them, for the time of each phase.
    spdlog::set_level(std::getenv("CORVANE_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
    // Has to come before Initialize and the argument check, which would reject the flag. The child
    // returns here and never reaches the tables or the clean-up of the parent's folders.
    if (argc == 4 && std::string_view(argv[1]) == kPeakChildFlag)
        return unlock_peak_child(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    // Leaves before a vault has been generated, so there is nothing to clean up.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!figures.empty()) {
        std::printf("\nKey derivation at the default costs (medians)\n");
        std::printf("  argon2 CLI (-id -t 3 -k 65536 -p 4)   %9.1f ms\n", argon2_cli_ms);
        std::printf("  Argon2id, ours                         %9.1f ms  (%.2fx the CLI)\n",
                    argon2_ours_ms, argon2_cli_ms > 0 ? argon2_ours_ms / argon2_cli_ms : 0.0);
        std::printf("  PBKDF2 600,000, ours                   %9.1f ms\n", pbkdf2_ours_ms);
        // The two derivations run side by side, so the slower one sets the shortest possible
        // unlock.
        const double slower = std::max(argon2_ours_ms, pbkdf2_ours_ms);
        std::printf("\n%-8s %12s %9s %12s %10s %10s %12s %12s %6s\n", "items", "derivation",
                    "/argon2", "rest median", "rest p99", "target", "whole", "target", "ok");
        double per_item_10k = 0;
        for (const auto& [count, f] : figures) {
            // Found in a pass of its own, since the comparison after the table needs it whatever
            // other sizes were run.
            if (count == 10'000) per_item_10k = f.rest_median_ms / 10'000.0;
        }
        for (const auto& [count, f] : figures) {
            // 120 ms at 10,000 items, and the same time per item beyond.
            const double rest_target =
                count <= 10'000 ? 120.0 : 120.0 * static_cast<double>(count) / 10'000.0;
            // With a slower derivation of 200 ms and a rest of 80 ms the limit is 1.2 x 280 = 336
            // ms.
            const double whole_target = 1.2 * (slower + f.rest_median_ms);
            // Both medians must keep their limit; the 99th percentile is printed but not judged.
            const bool ok = f.rest_median_ms <= rest_target && f.whole_ms <= whole_target;
            std::printf("%-8zu %9.1f ms %8.2fx %9.1f ms %7.1f ms %7.1f ms %9.1f ms %9.1f ms %6s\n",
                        count, f.derivation_ms,
                        argon2_cli_ms > 0 ? f.derivation_ms / argon2_cli_ms : 0.0, f.rest_median_ms,
                        f.rest_p99_ms, rest_target, f.whole_ms, whole_target, ok ? "yes" : "NO");
        }
        if (per_item_10k > 0) {
            const auto big = figures.find(100'000);
            if (big != figures.end() && big->second.rest_median_ms > 0) {
                // 90 ms at 10,000 items are 9.00 us each, and 990 ms at 100,000 are 990 / 100 =
                // 9.90 us; the last number is then 1.10, where 1.00 means exactly linear.
                std::printf(
                    "\nrest per item: %.2f us at 10,000, %.2f us at 100,000 (linear: %.2f)\n",
                    per_item_10k * 1e3, big->second.rest_median_ms / 100.0,
                    big->second.rest_median_ms / 100'000.0 / per_item_10k);
            }
        }
    }
    for (const auto& [count, m] : memory) {
        std::printf(
            "\nunlock of %zu items, whole process: peak %.0f MiB (target 200 MiB) %s; "
            "%.0f MiB kept while unlocked, %.0f MiB before the unlock\n",
            count, m.peak_mib, m.peak_mib <= 200.0 ? "yes" : "NO", m.kept_mib, m.before_mib);
    }
    // Needs all three medians, because the limit is built from the derivations measured in this
    // same run.
    if (command_ms > 0 && argon2_ours_ms > 0 && pbkdf2_ours_ms > 0) {
        const double slower = std::max(argon2_ours_ms, pbkdf2_ours_ms);
        // A slower derivation of 300 ms allows 360 + 150 = 510 ms for the command.
        const double target = 1.2 * slower + 150.0;
        std::printf(
            "\nunlock command, 10,000 items (median) %9.1f ms   target %9.1f ms"
            "  (1.2 x %.1f ms + 150 ms)  %s\n",
            command_ms, target, slower, command_ms <= target ? "yes" : "NO");
    }
    if (unlock_search_ms > 0) {
        std::printf("\nunlock + one search, 10,000 items, through the commands (median) %9.1f ms\n",
                    unlock_search_ms);
        // The anchor of the 4x target is the KeePassXC command line opening a database
        // of as many entries and searching it once; the argon2 tool stands beside it.
        std::printf(
            "  anchor of the 4x target, the KeePassXC command line: not measured here "
            "(keepassxc-cli is not among the packages the set-up installs)\n");
        if (argon2_cli_ms > 0)
            std::printf(
                "  argon2 CLI at the same costs %9.1f ms: the unlock and search take %.2fx it\n",
                argon2_cli_ms, unlock_search_ms / argon2_cli_ms);
    }
    // Walks only the vaults this process generated. Errors are ignored, so a folder that cannot be
    // removed does not change the result.
    for (const auto& [count, v] : vaults()) {
        std::error_code ignored;
        std::filesystem::remove_all(v.dir, ignored);
    }
    // A missed target shows as NO in the output and leaves the exit code at 0.
    return 0;
}
