#include "vault/search_index.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vault/fuzzy_matcher.hpp"
#include "vault/site_match.hpp"

namespace corvane::vault {
namespace {

SearchEntry make_entry(const VaultItem& item) {
    SearchEntry entry{
        .summary = VaultItemSummary::from(item), .searchable = {}, .uris = uris(item)};
    entry.searchable = build_searchable(item, entry.summary);
    return entry;
}

// Below this many items one thread builds the index faster than several start.
constexpr std::size_t kParallelBuildItems = 2048;
constexpr std::size_t kBuildChunk = 512;
// Below this many entries a search is over before helper threads would start.
constexpr std::size_t kParallelSearchEntries = 20'000;
constexpr std::size_t kMaxSearchThreads = 4;
constexpr std::size_t kSearchChunk = 4096;

struct Hit {
    std::uint32_t index;
    std::uint32_t score;
    bool favorite;  // copied in so that sorting stays within this small array
};

// Keeps the first `limit` hits in the order `before` defines. `before` breaks
// every tie by index, so a partial sort gives what a stable sort would.
template <class Before>
std::vector<SearchResult> top_results(const std::vector<SearchEntry>& entries,
                                      std::vector<Hit>& hits, std::size_t limit, Before before) {
    const std::size_t keep = std::min(limit, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                      before);
    std::vector<SearchResult> results;
    results.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        results.push_back({.summary = entries[hits[i].index].summary, .score = hits[i].score});
    }
    return results;
}

// Whether host is domain itself or lies under it; a host outside the domain
// cannot have it as its registrable domain, so the lookup can be skipped.
bool within_domain(std::string_view host, std::string_view domain) {
    if (host.ends_with('.')) host.remove_suffix(1);  // the domain is given without it
    if (!host.ends_with(domain)) return false;
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

common::SecretString build_searchable(const VaultItem& item, const VaultItemSummary& summary) {
    // Sized once: growing the text would leave copies of it for the allocator to wipe.
    std::size_t size =
        item.name.size() + summary.subtitle.size() + label(item.item_type).size() + 3;
    for (const Section& section : item.sections) {
        for (const Field& field : section.fields) {
            if (field.field_type == FieldType::Url) size += field.value.size() + 1;
        }
    }
    common::SecretString text;
    text.reserve(size);
    text.append(item.name.view());
    text.push_back(' ');
    text.append(summary.subtitle.view());
    text.push_back(' ');
    bool first = true;
    for (const Section& section : item.sections) {
        for (const Field& field : section.fields) {
            if (field.field_type != FieldType::Url) continue;
            if (!first) text.push_back(' ');
            text.append(field.value.view());
            first = false;
        }
    }
    text.push_back(' ');
    text.append(label(item.item_type));
    return text;
}

void SearchIndex::append_slot(const SearchEntry& entry) {
    const std::string_view text = entry.searchable.view();
    slots_.push_back({.offset = texts_.size(),
                      .size = text.size(),
                      .filter = text_filter(text),
                      .favorite = entry.summary.favorite,
                      .live = true});
    texts_.append(text);
    live_text_bytes_ += text.size();
    if (positions_made_)
        positions_.emplace(entry.summary.id, static_cast<std::uint32_t>(entries_.size() - 1));
}

void SearchIndex::ensure_positions() {
    if (positions_made_) return;
    positions_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (slots_[i].live)
            positions_.emplace(entries_[i].summary.id, static_cast<std::uint32_t>(i));
    }
    positions_made_ = true;
}

void SearchIndex::sweep() {
    common::SecretString packed;
    packed.reserve(live_text_bytes_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!slots_[i].live) continue;
        if (kept != i) {
            entries_[kept] = std::move(entries_[i]);
            slots_[kept] = slots_[i];
        }
        slots_[kept].offset = packed.size();
        packed.append(entries_[kept].searchable.view());
        ++kept;
    }
    entries_.resize(kept);
    slots_.resize(kept);
    texts_ = std::move(packed);
    dropped_ = 0;
    positions_.clear();
    positions_made_ = false;
    ensure_positions();
}

std::vector<const SearchEntry*> SearchIndex::entries() const {
    std::vector<const SearchEntry*> live;
    live.reserve(size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (slots_[i].live) live.push_back(&entries_[i]);
    }
    return live;
}

namespace {

// Runs body(begin, end) over [0, count) in chunks, on several threads for a large count.
template <class Body>
void in_chunks(std::size_t count, Body body) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            const std::size_t begin = next.fetch_add(kBuildChunk, std::memory_order_relaxed);
            if (begin >= count) return;
            body(begin, std::min(count, begin + kBuildChunk));
        }
    };
    std::size_t threads = 1;
    if (count >= kParallelBuildItems) {
        threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                         (count + kBuildChunk - 1) / kBuildChunk});
    }
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
}

}  // namespace

SearchEntry make_search_entry(const VaultItem& item) { return make_entry(item); }

SearchIndex SearchIndex::build(std::span<const VaultItem> items) {
    std::vector<SearchEntry> entries(items.size());
    in_chunks(items.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) entries[i] = make_entry(items[i]);
    });
    return from_entries(std::move(entries));
}

SearchIndex SearchIndex::from_entries(std::vector<SearchEntry> entries) {
    SearchIndex index;
    const std::size_t count = entries.size();
    index.entries_ = std::move(entries);
    index.slots_.resize(count);
    in_chunks(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const SearchEntry& entry = index.entries_[i];
            const std::string_view text = entry.searchable.view();
            index.slots_[i] = {.offset = 0,
                               .size = text.size(),
                               .filter = text_filter(text),
                               .favorite = entry.summary.favorite,
                               .live = true};
        }
    });
    // Only the texts are joined on one thread; their filters were made beside them.
    std::size_t bytes = 0;
    for (const SearchEntry& entry : index.entries_) bytes += entry.searchable.size();
    index.texts_.reserve(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        index.slots_[i].offset = index.texts_.size();
        index.texts_.append(index.entries_[i].searchable.view());
    }
    index.live_text_bytes_ = bytes;
    return index;
}

void SearchIndex::update_item(const VaultItem& item) {
    remove_item(item.id);
    entries_.push_back(make_entry(item));
    append_slot(entries_.back());
}

void SearchIndex::remove_item(const common::Uuid& id) {
    ensure_positions();
    const auto [first, last] = positions_.equal_range(id);
    if (first == last) return;
    for (auto it = first; it != last; ++it) {
        Slot& slot = slots_[it->second];
        slot.live = false;
        live_text_bytes_ -= slot.size;
        // The summary and addresses go now; the text waits in the block for the sweep.
        entries_[it->second] = SearchEntry{};
        ++dropped_;
    }
    positions_.erase(first, last);
    // Dropped entries stay in place until they are half of the index, so each
    // sweep is paid for by as many changes as it moves entries.
    if (dropped_ > 1024 && dropped_ > size())
        sweep();
    else if (texts_.size() > 2 * live_text_bytes_ + (std::size_t{1} << 20))
        sweep();
}

void SearchIndex::clear() {
    entries_.clear();
    slots_.clear();
    texts_.clear();
    positions_.clear();
    positions_made_ = false;
    dropped_ = 0;
    live_text_bytes_ = 0;
}

std::vector<SearchResult> SearchIndex::search(std::string_view query, std::size_t limit) const {
    std::vector<Hit> hits;
    if (limit == 0) return {};
    if (query.empty()) {
        hits.reserve(size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!slots_[i].live) continue;
            hits.push_back({.index = static_cast<std::uint32_t>(i), .score = 0, .favorite = false});
        }
        return top_results(entries_, hits, limit, [&](const Hit& a, const Hit& b) {
            const auto& ta = entries_[a.index].summary.updated_at;
            const auto& tb = entries_[b.index].summary.updated_at;
            if (ta != tb) return ta > tb;
            return a.index < b.index;
        });
    }
    // A large index is scanned in chunks that threads take in turn, one matcher
    // per thread; a thread that starts late or is held up leaves its share to the
    // others. The chunks' hits are joined in index order, as one scan finds them.
    // Each thread keeps the rank keys of its best `limit` hits: a text that could
    // not rank above any of them cannot be among the results, so it goes unscored.
    const std::size_t count = entries_.size();
    const bool prune = limit < count;
    std::size_t threads = 1;
    if (count >= kParallelSearchEntries) {
        threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                        kMaxSearchThreads);
    }
    const std::size_t chunks = (count + kSearchChunk - 1) / kSearchChunk;
    std::vector<std::vector<Hit>> found(chunks);
    std::atomic<std::size_t> next{0};
    const auto scan = [&] {
        FuzzyMatcher matcher(query);
        // A min-heap of rank keys: favourite above the score, as the results rank.
        std::vector<std::uint32_t> best;
        const auto rank_key = [](bool favorite, std::uint32_t score) {
            return (favorite ? std::uint32_t{1} << 16 : 0) | score;
        };
        for (;;) {
            const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) return;
            std::vector<Hit>& out = found[chunk];
            const std::size_t end = std::min(count, (chunk + 1) * kSearchChunk);
            for (std::size_t i = chunk * kSearchChunk; i < end; ++i) {
                const Slot& slot = slots_[i];
                if (!slot.live || !matcher.may_match(slot.filter)) continue;
                // A thread takes its chunks in index order, so every hit it kept
                // comes before this text and wins a tie with it.
                const bool full = prune && best.size() == limit;
                if (full &&
                    rank_key(slot.favorite, matcher.best_possible(slot.filter)) <= best.front())
                    continue;
                const std::string_view text(texts_.data() + slot.offset, slot.size);
                const auto score = matcher.score(text, slot.filter);
                if (!score) continue;
                const std::uint32_t key = rank_key(slot.favorite, *score);
                if (full && key <= best.front()) continue;
                out.push_back({.index = static_cast<std::uint32_t>(i),
                               .score = *score,
                               .favorite = slot.favorite});
                if (!prune) continue;
                if (full) {
                    std::pop_heap(best.begin(), best.end(), std::greater<>{});
                    best.back() = key;
                } else {
                    best.push_back(key);
                }
                std::push_heap(best.begin(), best.end(), std::greater<>{});
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(scan);
        scan();
    }
    std::size_t total = 0;
    for (const auto& part : found) total += part.size();
    hits.reserve(total);
    for (const auto& part : found) hits.insert(hits.end(), part.begin(), part.end());
    return top_results(entries_, hits, limit, [](const Hit& a, const Hit& b) {
        if (a.favorite != b.favorite) return a.favorite;
        if (a.score != b.score) return a.score > b.score;
        return a.index < b.index;
    });
}

std::vector<VaultItemSummary> SearchIndex::match_uri(std::string_view page) const {
    std::vector<VaultItemSummary> matches;
    const auto page_host = extract_host(page);
    if (!page_host) return matches;
    const auto page_domain = registrable_domain(*page_host);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!slots_[i].live) continue;
        const SearchEntry& entry = entries_[i];
        for (const auto& uri : entry.uris) {
            const auto host = extract_host(uri.view());
            if (!host) continue;
            bool match = *host == *page_host;
            if (!match && page_domain && within_domain(*host, *page_domain)) {
                match = registrable_domain(*host) == page_domain;
            }
            if (match) {
                matches.push_back(entry.summary);
                break;
            }
        }
    }
    return matches;
}

}  // namespace corvane::vault
