// Sync engine speed: the three-way merge of 10,000 item pairs, each a typical
// login edited on both sides since their shared snapshot.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/sync/merge.hpp"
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
    VaultItem item = VaultItem::create(ItemType::Login, SecretString("Example account " + i));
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
            auto result = corvane::core::sync::merge::merge_items(p.local[std::size_t(n)],
                                                                  p.remote[std::size_t(n)]);
            merged += result.has_value();
        }
        if (merged != kPairs) state.SkipWithError("a pair did not merge");
        benchmark::DoNotOptimize(merged);
    }
    state.SetLabel("10,000 pairs; target < 200 ms");
}
BENCHMARK(BM_MergeItemPairs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
