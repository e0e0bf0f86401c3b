// Short-lived one-time entries kept in memory by the hash of their token (the
// WebSocket tickets, the sign-ins waiting for a second factor): found by hash,
// expired ones removed oldest first whenever one is added, and at most a fixed
// number held per owner (a device, an account), so that neither a flood of
// requests nor a clock that never reaches an entry's expiry grows the book.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvane::cloud {

template <class Owner, class Value>
class TokenBook {
public:
    explicit TokenBook(std::size_t per_owner) : per_owner_(per_owner) {}

    // Adds an entry; an owner at the cap loses its oldest one.
    void add(std::string hash, const Owner& owner, Value value, std::int64_t expires_ms,
             std::int64_t now_ms) {
        remove_expired(now_ms);
        erase(hash);
        for (auto held = owners_.find(owner);
             held != owners_.end() && held->second.size() >= per_owner_;
             held = owners_.find(owner)) {
            const std::string oldest = held->second.front();
            erase(oldest);
        }
        auto& listed = owners_[owner];
        listed.push_back(hash);
        const auto expiry = by_expiry_.emplace(expires_ms, hash);
        entries_.emplace(std::move(hash), Entry{owner, std::move(value), expires_ms,
                                                std::prev(listed.end()), expiry});
    }

    // The entry while it has not expired; an expired one is removed.
    Value* find(std::string_view hash, std::int64_t now_ms) {
        const auto found = entries_.find(std::string(hash));
        if (found == entries_.end()) return nullptr;
        if (found->second.expires_ms <= now_ms) {
            erase(found->first);
            return nullptr;
        }
        return &found->second.value;
    }

    // Removes the entry and gives it, when present and not expired.
    std::optional<Value> take(std::string_view hash, std::int64_t now_ms) {
        const auto found = entries_.find(std::string(hash));
        if (found == entries_.end()) return std::nullopt;
        std::optional<Value> value;
        if (found->second.expires_ms > now_ms) value = std::move(found->second.value);
        erase(found->first);
        return value;
    }

    void erase(const std::string& hash) {
        const auto found = entries_.find(hash);
        if (found == entries_.end()) return;
        Entry& entry = found->second;
        const auto owner = owners_.find(entry.owner);
        owner->second.erase(entry.in_owner);
        if (owner->second.empty()) owners_.erase(owner);
        by_expiry_.erase(entry.in_expiry);
        entries_.erase(found);
    }

    // Every entry `drop` holds for; for the rare changes (a revoked device, new
    // credentials) that end many at once.
    void erase_if(const std::function<bool(const Value&)>& drop) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            const auto next = std::next(it);
            if (drop(it->second.value)) erase(it->first);
            it = next;
        }
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Owner owner;
        Value value;
        std::int64_t expires_ms;
        std::list<std::string>::iterator in_owner;
        std::multimap<std::int64_t, std::string>::iterator in_expiry;
    };

    void remove_expired(std::int64_t now_ms) {
        while (!by_expiry_.empty() && by_expiry_.begin()->first <= now_ms)
            erase(std::string(by_expiry_.begin()->second));
    }

    std::size_t per_owner_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<Owner, std::list<std::string>> owners_;  // oldest first
    std::multimap<std::int64_t, std::string> by_expiry_;
};

}  // namespace corvane::cloud
