// Item JSON speed: reading and writing 10,000 typical login items, beside the
// generic JSON library's own DOM parse and dump of the same texts as the anchor:
// reading at least 3 times and writing at least 2.5 times as fast as the anchor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/item.hpp"

namespace {

using corvane::common::SecretString;
using corvane::common::Timestamp;
using corvane::vault::Field;
using corvane::vault::HistoryEntry;
using corvane::vault::ItemType;
using corvane::vault::Section;
using corvane::vault::VaultItem;

// Size of one pass: each benchmark iteration walks this many items, so times are per 10,000 items,
// not per item.
constexpr int kItems = 10'000;

// Everything that varies is derived from n, so items differ in account name, URL, user, passwords
// and times while keeping the same shape.
VaultItem typical_login(int n) {
    const std::string i = std::to_string(n);
    VaultItem item = VaultItem::create(ItemType::Login, SecretString("Example account " + i),
                                       corvane::common::SystemClock().now());
    Section section = Section::create("default", "Details");
    section.add_field(
        Field::url("url", "URL", "https://login.example" + i + ".com/signin?next=%2Fhome"));
    section.add_field(Field::text("username", "Username", "user" + i + "@example.com"));
    section.add_field(Field::password("password", "Password", "x7#Qv!9rT$w2_Lm" + i));
    section.add_field(Field::totp("totp", "TOTP",
                                  "otpauth://totp/Example:user" + i + "?secret=JBFHX9CSUMMI2IFV"));
    item.sections.push_back(std::move(section));
    // The newline and the quotes must be escaped in JSON, so reading and writing also exercise the
    // escape path rather than plain text alone.
    item.notes =
        SecretString("Recovery codes are in the safe.\nSecurity question: first pet \"Rex\".");
    item.tags = {"work"};
    // Replaces the clock value given to create, so these times depend on n and not on when the
    // benchmark runs.
    item.created_at = Timestamp{1714551330 + n, 250'000'000};
    item.updated_at = Timestamp{1714551330 + n, 250'000'000};
    // Each earlier version is a copy of the item as it stands, so the second copy already carries
    // the first history entry. For n = 5 the item is stamped 1714551335 and the two versions
    // 1714550005 and 1714550006, oldest first.
    for (int h = 0; h < 2; ++h) {
        VaultItem earlier = item;
        // Index 2 is the password because it is the third add_field call above; reordering those
        // calls would overwrite a different field.
        earlier.sections[0].fields[2].value =
            SecretString("older-password-" + std::to_string(h) + "-" + i);
        earlier.updated_at = Timestamp{1714550000 + n + h, 0};
        item.history.push_back({corvane::vault::serialize(earlier), earlier.updated_at});
    }
    return item;
}

// The three vectors run in parallel: entry n of each holds the same login as an object, as its
// JSON text and as the library's DOM.
struct Corpus {
    std::vector<VaultItem> items;
    std::vector<std::string> texts;
    std::vector<nlohmann::json> dom;
    std::size_t bytes = 0;

    Corpus() {
        items.reserve(kItems);
        for (int n = 0; n < kItems; ++n) {
            items.push_back(typical_login(n));
            // The view is copied into a std::string within this statement, before the temporary
            // returned by serialize is destroyed.
            texts.emplace_back(corvane::vault::serialize(items.back()).view());
            bytes += texts.back().size();
            dom.push_back(nlohmann::json::parse(texts.back()));
        }
        std::printf("corpus: %d login items, %zu bytes of item JSON (%zu bytes each on average)\n",
                    kItems, bytes, bytes / kItems);
    }
};

// Seconds per pass over the corpus, for the ratios printed at the end.
std::map<std::string, double> seconds;

// The library may call a benchmark several times while it settles on an iteration count; each call
// overwrites the entry, so the last run is what main compares. Dividing by the iterations gives
// wall time per pass: 2 s over 20 passes stores 0.1.
template <class Pass>
void timed(benchmark::State& state, const char* name, Pass pass) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) pass();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    seconds[name] = elapsed.count() / static_cast<double>(state.iterations());
}

// Built on first use and then shared. Benchmarks fetch it before calling timed, which keeps the
// construction cost out of the measurements.
const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void BM_ItemRead(benchmark::State& state) {
    const Corpus& c = corpus();
    timed(state, "read", [&] {
        for (const std::string& text : c.texts) {
            auto item = corvane::vault::deserialize(std::string_view(text));
            // Keeps the compiler from dropping a result nobody reads. The item is also destroyed
            // inside the loop, so its cleanup counts towards the time.
            benchmark::DoNotOptimize(item);
        }
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    // The label is only printed beside the result; nothing compares the measured rate with it.
    state.SetLabel("target >= 150 MB/s");
}

void BM_ItemWrite(benchmark::State& state) {
    const Corpus& c = corpus();
    timed(state, "write", [&] {
        for (const VaultItem& item : c.items) {
            auto text = corvane::vault::serialize(item);
            benchmark::DoNotOptimize(text);
        }
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("target >= 250 MB/s");
}

void BM_AnchorDomParse(benchmark::State& state) {
    const Corpus& c = corpus();
    timed(state, "parse", [&] {
        for (const std::string& text : c.texts) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("anchor: generic DOM parse");
}

void BM_AnchorDomDump(benchmark::State& state) {
    const Corpus& c = corpus();
    timed(state, "dump", [&] {
        for (const nlohmann::json& value : c.dom) {
            auto text = value.dump();
            benchmark::DoNotOptimize(text);
        }
    });
    // Throughput counts the size of the source texts, not of the dumped output, so both writers
    // are rated against the same byte count.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("anchor: generic DOM dump");
}

BENCHMARK(BM_ItemRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorDomDump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Speedup is anchor time over our time: 0.09 s against 0.03 s gives 3.0. The keys must match
    // the names passed to timed. It returns 0 when either side did not run, for instance under a
    // benchmark filter, and the line below is then left out.
    const auto ratio = [](const char* anchor, const char* ours) -> double {
        const auto a = seconds.find(anchor);
        const auto o = seconds.find(ours);
        if (a == seconds.end() || o == seconds.end() || o->second <= 0) return 0;
        return a->second / o->second;
    };
    const double read = ratio("parse", "read");
    const double write = ratio("dump", "write");
    // The verdict uses the unrounded ratio, so 2.996 prints as 3.00x yet still reads MISSED. A
    // miss does not change the exit code.
    if (read > 0)
        std::printf("item read  %.2fx the generic DOM parse   target >= 3.0x  %s\n", read,
                    read >= 3.0 ? "ok" : "MISSED");
    if (write > 0)
        std::printf("item write %.2fx the generic DOM dump    target >= 2.5x  %s\n", write,
                    write >= 2.5 ? "ok" : "MISSED");
    return 0;
}
