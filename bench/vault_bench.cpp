// Item JSON speed: reading and writing 10,000 typical login items, beside the
// generic JSON library's own DOM parse and dump of the same texts as the anchor.
#include <benchmark/benchmark.h>

#include <cstdio>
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

constexpr int kItems = 10'000;

VaultItem typical_login(int n) {
    const std::string i = std::to_string(n);
    VaultItem item = VaultItem::create(ItemType::Login, SecretString("Example account " + i));
    Section section = Section::create("default", "Details");
    section.add_field(
        Field::url("url", "URL", "https://login.example" + i + ".com/signin?next=%2Fhome"));
    section.add_field(Field::text("username", "Username", "user" + i + "@example.com"));
    section.add_field(Field::password("password", "Password", "x7#Qv!9rT$w2_Lm" + i));
    section.add_field(Field::totp("totp", "TOTP",
                                  "otpauth://totp/Example:user" + i + "?secret=JBSWY3DPEHPK3PXP"));
    item.sections.push_back(std::move(section));
    item.notes =
        SecretString("Recovery codes are in the safe.\nSecurity question: first pet \"Rex\".");
    item.tags = {"work"};
    item.created_at = Timestamp{1714551330 + n, 250'000'000};
    item.updated_at = Timestamp{1714551330 + n, 250'000'000};
    for (int h = 0; h < 2; ++h) {
        VaultItem earlier = item;
        earlier.sections[0].fields[2].value =
            SecretString("older-password-" + std::to_string(h) + "-" + i);
        earlier.updated_at = Timestamp{1714550000 + n + h, 0};
        item.history.push_back({corvane::vault::serialize(earlier), earlier.updated_at});
    }
    return item;
}

struct Corpus {
    std::vector<VaultItem> items;
    std::vector<std::string> texts;
    std::vector<nlohmann::json> dom;
    std::size_t bytes = 0;

    Corpus() {
        items.reserve(kItems);
        for (int n = 0; n < kItems; ++n) {
            items.push_back(typical_login(n));
            texts.emplace_back(corvane::vault::serialize(items.back()).view());
            bytes += texts.back().size();
            dom.push_back(nlohmann::json::parse(texts.back()));
        }
        std::printf("corpus: %d login items, %zu bytes of item JSON (%zu bytes each on average)\n",
                    kItems, bytes, bytes / kItems);
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

void BM_ItemRead(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const std::string& text : c.texts) {
            auto item = corvane::vault::deserialize(std::string_view(text));
            benchmark::DoNotOptimize(item);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("target >= 150 MB/s");
}

void BM_ItemWrite(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const VaultItem& item : c.items) {
            auto text = corvane::vault::serialize(item);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("target >= 250 MB/s");
}

void BM_AnchorDomParse(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const std::string& text : c.texts) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("anchor: generic DOM parse");
}

void BM_AnchorDomDump(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const nlohmann::json& value : c.dom) {
            auto text = value.dump();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes));
    state.SetLabel("anchor: generic DOM dump");
}

BENCHMARK(BM_ItemRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorDomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorDomDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
