#include "vault/search_index.hpp"

#include <algorithm>
#include <optional>
#include <string>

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
    common::SecretString text;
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

SearchIndex SearchIndex::build(std::span<const VaultItem> items) {
    SearchIndex index;
    index.entries_.reserve(items.size());
    for (const VaultItem& item : items) index.entries_.push_back(make_entry(item));
    return index;
}

void SearchIndex::update_item(const VaultItem& item) {
    remove_item(item.id);
    entries_.push_back(make_entry(item));
}

void SearchIndex::remove_item(const common::Uuid& id) {
    std::erase_if(entries_, [&](const SearchEntry& entry) { return entry.summary.id == id; });
}

void SearchIndex::clear() { entries_.clear(); }

std::vector<SearchResult> SearchIndex::search(std::string_view query, std::size_t limit) const {
    std::vector<Hit> hits;
    if (limit == 0) return {};
    if (query.empty()) {
        hits.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            hits.push_back({.index = static_cast<std::uint32_t>(i), .score = 0, .favorite = false});
        }
        return top_results(entries_, hits, limit, [&](const Hit& a, const Hit& b) {
            const auto& ta = entries_[a.index].summary.updated_at;
            const auto& tb = entries_[b.index].summary.updated_at;
            if (ta != tb) return ta > tb;
            return a.index < b.index;
        });
    }
    FuzzyMatcher matcher(query);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (const auto score = matcher.score(entries_[i].searchable.view())) {
            hits.push_back({.index = static_cast<std::uint32_t>(i),
                            .score = *score,
                            .favorite = entries_[i].summary.favorite});
        }
    }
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
    for (const SearchEntry& entry : entries_) {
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
