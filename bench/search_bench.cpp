// Search index speed on a generated vault: building the index, fuzzy queries of
// 1, 3 and 8 characters, and page-address matching, each with its median and
// 99th percentile per call. The anchor is fzf --filter over the same item names
// (whole process, as a user of that tool would wait for it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vault/item.hpp"
#include "vault/search_index.hpp"

// Each benchmark takes its data from vault_of or index_of, which generate it on first use and keep
// it for the rest of the run, and then times single calls with a steady clock. The samples go
// through report, which turns them into counters; the builds, the 100,000-item searches and the
// fzf runs also leave their figures in maps shared with main. main reads those maps only after the
// benchmarks have run, so one that a filter leaves out merely drops its part of the closing
// tables. The fzf runs share one temporary file of names, which main removes at the end.
extern char** environ;

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLimit = 100;  // a list page, as the search command shows

const std::vector<std::string> kBrands = {"Amazon",
                                          "Google",
                                          "GitHub",
                                          "Netflix",
                                          "Spotify",
                                          "Citibank",
                                          "Chase",
                                          "Dropbox",
                                          "Slack",
                                          "Zoom",
                                          "PayPal",
                                          "Apple",
                                          "Microsoft",
                                          "Twitter",
                                          "LinkedIn",
                                          "Reddit",
                                          "Steam",
                                          "Adobe",
                                          "Airbnb",
                                          "Uber",
                                          "Booking",
                                          "eBay",
                                          "Etsy",
                                          "Shopify",
                                          "Stripe",
                                          "Notion",
                                          "Figma",
                                          "Trello",
                                          "Asana",
                                          "Atlassian",
                                          "Mozilla",
                                          "Yahoo",
                                          "Proton",
                                          "Fastmail",
                                          "Wells Fargo",
                                          "Barclays",
                                          "Revolut",
                                          "Monzo",
                                          "Coinbase",
                                          "Kraken",
                                          "Vodafone",
                                          "Comcast",
                                          "Verizon",
                                          "Hulu",
                                          "Disney",
                                          "Twitch",
                                          "Discord",
                                          "Signal",
                                          "Telegram",
                                          "Bank of Springfield",
                                          "City Library",
                                          "Gym Membership",
                                          "Home Router",
                                          "Office VPN",
                                          "Personal Mail",
                                          "Work Mail",
                                          "Family Cloud",
                                          "School Portal",
                                          "Health Insurance",
                                          "Tax Office",
                                          "Energy Supplier"};
// Suffixes such as " Work" start with a space because generate_vault appends them directly to the
// brand. An entry listed more than once is drawn proportionally more often.
const std::vector<std::string> kQualifiers = {"",          "",       "",          " Work",
                                              " Personal", " Old",   " (family)", " 2",
                                              " Backup",   " Admin", " Test",     " Shared"};
const std::vector<std::string> kTlds = {"com", "net", "org", "co.uk", "de", "io", "fr", "com.au"};

// Keeps letters and digits only, in lower case, so that a brand can serve as a host name: "Wells
// Fargo" becomes "wellsfargo".
std::string slug(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out.push_back(static_cast<char>(std::tolower(c)));
    }
    return out;
}

// The same count gives the same vault on every run, which keeps figures comparable. All values
// come from one random stream, so adding, removing or moving a draw changes everything generated
// after it.
std::vector<vault::VaultItem> generate_vault(std::size_t count) {
    // The count is part of the seed, so the 10,000-item vault is not simply the first tenth of the
    // 100,000-item one.
    std::mt19937_64 random(20240501 + count);
    std::vector<vault::VaultItem> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        vault::VaultItem item;
        for (std::size_t b = 0; b < 16; ++b) item.id.bytes[b] = static_cast<std::uint8_t>(random());
        const std::string& brand = kBrands[random() % kBrands.size()];
        const std::string& qualifier = kQualifiers[random() % kQualifiers.size()];
        // The number wraps at 997 (item 997 gets 0 again), so names stay equally short in a large
        // vault and the search cost grows with the item count, not with longer names.
        const std::string name = brand + qualifier + " " + std::to_string(i % 997);
        item.name = std::string_view(name);
        item.favorite = random() % 20 == 0;
        item.created_at = {
            .seconds = 1'600'000'000 + static_cast<std::int64_t>(random() % 100'000'000),
            .nanos = 0};
        // Counted forward from created_at, whose nanos are 0, so an item is never updated before
        // it was created.
        item.updated_at = {
            .seconds = item.created_at.seconds + static_cast<std::int64_t>(random() % 1'000'000),
            .nanos = static_cast<std::uint32_t>(random() % 1'000'000'000)};
        if (random() % 4 == 0) item.tags = {"work"};
        vault::Section section = vault::Section::create("default", "Details");
        // Ten equally likely values set the mix: 0 to 6 make a login (about 70%), 7 a card, 8 a
        // note and 9 a server.
        const auto kind = random() % 10;
        const std::string domain = slug(brand) + "." + kTlds[random() % kTlds.size()];
        if (kind < 7) {
            item.item_type = vault::ItemType::Login;
            section.add_field(vault::Field::text("username", "Username",
                                                 "user" + std::to_string(i) + "@mail.example"));
            section.add_field(
                vault::Field::password("password", "Password", "correct horse battery staple"));
            std::string url = "https://";
            if (random() % 2 == 0) url += "www.";
            url += domain + "/login";
            section.add_field(vault::Field::url("url", "URL", url));
            // About one login in five gets a second address, written without a scheme, such as
            // accounts.github.com, so the index also has to take in bare hosts.
            if (random() % 5 == 0)
                section.add_field(vault::Field::url("url2", "URL", "accounts." + domain));
        } else if (kind == 7) {
            item.item_type = vault::ItemType::CreditCard;
            // Adding 1000 keeps the last group at four digits: i = 8999 gives 9999 and i = 9000
            // starts again at 1000.
            section.add_field(vault::Field::text(
                "number", "Card Number", "4111 1111 1111 " + std::to_string(1000 + i % 9000)));
        } else if (kind == 8) {
            item.item_type = vault::ItemType::SecureNote;
        } else {
            item.item_type = vault::ItemType::Server;
            section.add_field(
                vault::Field::text("host", "Host", "10.0." + std::to_string(i % 250) + ".1"));
            section.add_field(vault::Field::url(
                "admin", "Admin page", "http://10.0." + std::to_string(i % 250) + ".1:8443/"));
        }
        item.sections.push_back(std::move(section));
        items.push_back(std::move(item));
    }
    return items;
}

// Callers hold the returned reference while other sizes are added, which works because inserting
// into a std::map does not move its existing elements. The cache has no lock, so it relies on the
// benchmarks running on one thread.
const std::vector<vault::VaultItem>& vault_of(std::size_t count) {
    static std::map<std::size_t, std::vector<vault::VaultItem>> cache;
    auto it = cache.find(count);
    if (it == cache.end()) it = cache.emplace(count, generate_vault(count)).first;
    return it->second;
}

// Callers fetch the index before their timed loop, so neither generating the vault nor building
// the index counts towards a search or match figure.
const vault::SearchIndex& index_of(std::size_t count) {
    static std::map<std::size_t, vault::SearchIndex> cache;
    auto it = cache.find(count);
    if (it == cache.end())
        it = cache.emplace(count, vault::SearchIndex::build(vault_of(count))).first;
    return it->second;
}

// Keyed by query length; at() throws for a length that is missing here, so the lengths registered
// below must all be keys. The longer queries run across word breaks: "dropboxw" fits "Dropbox Work
// 12" only when the space is skipped.
const std::map<std::size_t, std::vector<std::string>> kQueries = {
    {1, {"a", "g", "m", "x", "s", "t"}},
    {3, {"git", "ban", "mai", "cit", "net", "off"}},
    {8, {"personal", "citibank", "workmail", "dropboxw", "netflixo", "homerout"}},
};
// Mixes plain hosts, subdomains, a two-part ending and an address with a port. No generated item
// uses unknown-site.example, so the case without a matching host is timed too.
const std::vector<std::string> kPages = {
    "https://github.com/login",        "https://accounts.google.co.uk/signin",
    "https://www.amazon.de/ap/signin", "https://unknown-site.example/",
    "http://10.0.7.1:8443/",           "https://app.slack.io/",
};

// Takes its own copy because it sorts. The result is the sample at the nearest rank, with no
// interpolation: for 30 values the median is index 15 (14.5 + 0.5) and the 99th percentile is
// index 29 (28.71 + 0.5, cut down), the slowest call.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
};

// Samples arrive in seconds and leave in milliseconds. The figures are returned as well as shown,
// so that a caller can keep them for main.
Figures report(benchmark::State& state, const std::vector<double>& seconds) {
    const Figures figures{.median_ms = percentile(seconds, 0.5) * 1e3,
                          .p99_ms = percentile(seconds, 0.99) * 1e3};
    state.counters["median_ms"] = figures.median_ms;
    state.counters["p99_ms"] = figures.p99_ms;
    return figures;
}

// Build figures by vault size, for the linearity line printed at the end.
std::map<std::size_t, Figures> build_ms;

// Medians by query length, for the side-by-side table printed at the end.
std::map<std::size_t, Figures> ours_100k;
// A length gets an entry only when all its fzf runs finished, and main leaves out the row of a
// length that has none.
std::map<std::size_t, Figures> fzf_100k;

// Hands body a running call number, which the callers reduce modulo their list so that the queries
// or pages take turns. Whatever body destroys before it returns is part of the measured time.
template <class Body>
Figures timed_calls(benchmark::State& state, Body body) {
    std::vector<double> seconds;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        body(n++);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The benchmarks are registered with UseManualTime, so the library counts only what is
        // reported here, once per iteration. Storing the sample afterwards stays outside the
        // measurement.
        state.SetIterationTime(elapsed);
        seconds.push_back(elapsed);
    }
    return report(state, seconds);
}

// The build alone: the index is dropped (and wiped) after its time is taken, as
// the unlock drops the index it replaces only after installing the new one.
void BM_Build(benchmark::State& state) {
    const auto& items = vault_of(static_cast<std::size_t>(state.range(0)));
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto index = vault::SearchIndex::build(items);
        benchmark::DoNotOptimize(index);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds.push_back(elapsed);
    }
    // Assigned, not accumulated: the library may call this function several times while it looks
    // for a suitable iteration count, and the last run's figures are the ones that stay.
    build_ms[items.size()] = report(state, seconds);
    state.counters["items"] = static_cast<double>(items.size());
}

void BM_Search(benchmark::State& state) {
    const auto& index = index_of(static_cast<std::size_t>(state.range(0)));
    const auto length = static_cast<std::size_t>(state.range(1));
    const auto& queries = kQueries.at(length);
    const Figures figures = timed_calls(state, [&](std::size_t n) {
        // The results are freed when the lambda returns, before the clock stops, so their release
        // counts towards the search time, unlike the index in BM_Build.
        auto results = index.search(queries[n % queries.size()], kLimit);
        benchmark::DoNotOptimize(results);
    });
    // Only the large vault feeds the closing tables; the 10,000-item figures appear in the
    // library's own output alone.
    if (state.range(0) == 100'000) ours_100k[length] = figures;
}

void BM_MatchUri(benchmark::State& state) {
    const auto& index = index_of(static_cast<std::size_t>(state.range(0)));
    timed_calls(state, [&](std::size_t n) {
        auto matches = index.match_uri(kPages[n % kPages.size()]);
        benchmark::DoNotOptimize(matches);
    });
}

// fzf reads the names from a file; the whole process is timed, start-up included,
// since that is what a user of the tool waits for.
std::filesystem::path names_path;

// A non-empty names_path means the file has been written, and it also tells main that there is one
// to remove. The process id in the name keeps runs at the same time from sharing a file.
const std::filesystem::path& names_file() {
    if (names_path.empty()) {
        names_path = std::filesystem::temp_directory_path() /
                     ("corvane_search_bench_names_" + std::to_string(getpid()));
        // The stream closes at the end of this block, so the names are flushed to disk before fzf
        // can open the file.
        std::ofstream out(names_path);
        for (const auto& item : vault_of(100'000)) out << item.name.view() << '\n';
    }
    return names_path;
}

// Spawned without copying this process: a fork of a process holding the 100,000-item
// vault costs more than fzf's own start, which would flatter our figure.
bool run_fzf(const std::string& query) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, names_file().c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The query is passed as its own argument with no shell between, so it needs no quoting. The
    // casts only satisfy the char* signature; the strings are not modified.
    char* argv[] = {const_cast<char*>("fzf"), const_cast<char*>("--filter"),
                    const_cast<char*>(query.c_str()), nullptr};
    pid_t pid = 0;
    // Looks fzf up in PATH and returns an error number instead of setting errno. A failure to
    // start may also show up as a child that exits with 127, which the final status test turns
    // down.
    const int spawned = posix_spawnp(&pid, "fzf", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // Waiting for the child makes the timing cover the whole process, and also reaps it so that no
    // zombies pile up over the iterations.
    if (waitpid(pid, &status, 0) < 0) return false;
    // fzf exits with 1 when nothing matched, which is still a finished search.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

void BM_FzfAnchor(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const auto& queries = kQueries.at(length);
    // Called for its side effect: the vault and the names file are made here, so the first timed
    // run does not pay for them.
    names_file();
    bool ok = true;
    // run_fzf stands left of && so that it still runs after an earlier failure; the other way
    // round, later iterations would be skipped and look almost instant.
    const Figures figures =
        timed_calls(state, [&](std::size_t n) { ok = run_fzf(queries[n % queries.size()]) && ok; });
    if (!ok) {
        state.SkipWithError("fzf did not run (is it installed?)");
        return;
    }
    fzf_100k[length] = figures;
}

BENCHMARK(BM_Build)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)
    ->ArgsProduct({{10'000, 100'000}, {1, 3, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchUri)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
// Each call starts a process, so the count is fixed at 30: five rounds of the six queries of a
// length.
BENCHMARK(BM_FzfAnchor)
    ->Arg(1)
    ->Arg(3)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!ours_100k.empty() && !fzf_100k.empty()) {
        std::printf(
            "\nSearch over 100000 items: ours (in process) beside fzf --filter (whole process)\n");
        std::printf("%-8s %14s %14s %14s %10s\n", "query", "ours median", "ours p99", "fzf median",
                    "fzf/ours");
        for (const auto& [length, ours] : ours_100k) {
            const auto fzf = fzf_100k.find(length);
            if (fzf == fzf_100k.end()) continue;
            // A ratio above 1 means the index was faster. The floor of 1e-6 ms keeps a median of
            // zero from dividing by zero.
            std::printf("%zu chars %11.3f ms %11.3f ms %11.3f ms %9.1fx\n", length, ours.median_ms,
                        ours.p99_ms, fzf->second.median_ms,
                        fzf->second.median_ms / std::max(ours.median_ms, 1e-6));
        }
    }
    if (!ours_100k.empty()) {
        std::printf("\nSearch over 100000 items against its targets (median 10 ms, p99 10 ms)\n");
        for (const auto& [length, ours] : ours_100k) {
            const bool ok = ours.median_ms <= 10.0 && ours.p99_ms <= 10.0;
            std::printf("%zu chars  median %7.3f ms  p99 %7.3f ms  %s\n", length, ours.median_ms,
                        ours.p99_ms, ok ? "ok" : "MISSED");
        }
    }
    // Looked up with find because operator[] would insert zero figures for a size that was not
    // run.
    const auto small = build_ms.find(10'000);
    const auto large = build_ms.find(100'000);
    if (small != build_ms.end() && large != build_ms.end() && small->second.median_ms > 0) {
        // Linear: ten times the items in ten times the time.
        const double growth = large->second.median_ms / small->second.median_ms;
        std::printf(
            "\nIndex build: %.1f ms for 10000 items, %.1f ms for 100000 (x%.1f; linear "
            "is x10, target at most x11)  %s\n",
            small->second.median_ms, large->second.median_ms, growth,
            growth <= 11.0 ? "ok" : "MISSED");
    }
    if (!names_path.empty()) {
        // The error_code overload does not throw when the file cannot be removed, so a leftover
        // temporary file does not end the program with an error.
        std::error_code ignored;
        std::filesystem::remove(names_path, ignored);
    }
    // A missed target shows only in the printed text; the exit status stays 0.
    return 0;
}
