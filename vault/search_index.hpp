// The in-memory index of an unlocked vault: one entry per item with its summary,
// search text and web addresses, so searches and page matches never decrypt or
// summarise an item again. Not safe for concurrent change; the session guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "vault/fuzzy_matcher.hpp"
#include "vault/item.hpp"
#include "vault/summary.hpp"

namespace corvane::vault {

struct SearchEntry {
    VaultItemSummary summary;
    common::SecretString searchable;         // build_searchable of the item
    std::vector<common::SecretString> uris;  // uris of the item, unchanged
};

struct SearchResult {
    VaultItemSummary summary;
    std::uint32_t score = 0;  // at most 65535; 0 for every result of an empty query
};

// Name, subtitle, the web addresses joined by spaces, and the kind's label,
// joined by single spaces; nothing trimmed or dropped, so always three spaces.
common::SecretString build_searchable(const VaultItem& item, const VaultItemSummary& summary);

// The entry an index keeps of `item`: made apart from the index, an entry lets a
// large vault be indexed without holding every whole item at once.
SearchEntry make_search_entry(const VaultItem& item);

class SearchIndex {
public:
    SearchIndex() = default;

    // One entry per item, in the given order, duplicates of an id included. A
    // large vault is indexed on several threads.
    static SearchIndex build(std::span<const VaultItem> items);
    // The same from entries made by make_search_entry, in their order.
    static SearchIndex from_entries(std::vector<SearchEntry> entries);

    // Drops every entry with the item's id and appends a fresh one at the end.
    // Both take time independent of the vault's size (amortised: now and then the
    // dropped entries are swept out in one pass).
    void update_item(const VaultItem& item);
    // Drops every entry with the id; the others keep their order.
    void remove_item(const common::Uuid& id);
    void clear();

    // An empty query lists the most recently changed items first; any other query
    // is matched fuzzily against each search text, favourites first, then by
    // score; ties keep index order. At most limit results.
    std::vector<SearchResult> search(std::string_view query, std::size_t limit) const;

    // Summaries of the entries, in index order, with a web address on the page's
    // host or on another host of the page's registrable domain.
    std::vector<VaultItemSummary> match_uri(std::string_view page) const;

    // The entries in index order.
    std::vector<const SearchEntry*> entries() const;
    std::size_t size() const noexcept { return entries_.size() - dropped_; }

private:
    // What a search reads of each entry, in entry order: its search text's place
    // in `texts_`, its favourite flag and its filter.
    struct Slot {
        std::size_t offset;
        std::size_t size;
        TextFilter filter;
        bool favorite;
        bool live;  // false once the entry is dropped; its place is swept out later
    };
    void append_slot(const SearchEntry& entry);
    // Where each id's entries are, made on the first change rather than at unlock.
    void ensure_positions();
    // Rewrites the entries and `texts_` without the dropped ones.
    void sweep();

    std::vector<SearchEntry> entries_;  // a dropped entry is emptied in place
    std::vector<Slot> slots_;
    std::unordered_multimap<common::Uuid, std::uint32_t> positions_;
    bool positions_made_ = false;
    std::size_t dropped_ = 0;
    // Every entry's search text back to back, so that a search reads one block of
    // memory front to back rather than one allocation per entry.
    common::SecretString texts_;
    std::size_t live_text_bytes_ = 0;
};

}  // namespace corvane::vault
