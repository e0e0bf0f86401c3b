// The three-way merge of two copies of one vault item that both changed since they
// last agreed. The shared state is found in the copies' own history snapshots; the
// copies are then combined member by member against it. Pure: no I/O, no locks,
// one reading of the clock. Every refusal is the empty result, which leaves the
// conflict for the user: nothing the rules cannot combine is ever dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "vault/item.hpp"

namespace corvane::core::sync::merge {

using Json = common::json::Value;

// The result of merging one value: a value, no value, or irreconcilable.
struct Outcome {
    enum class Kind { Merged, Absent, Conflict };
    Kind kind = Kind::Absent;
    Json value;

    static Outcome merged(Json v) { return {Kind::Merged, std::move(v)}; }
    static Outcome absent() { return {Kind::Absent, {}}; }
    static Outcome conflict() { return {Kind::Conflict, {}}; }
};

// The merged item, or none when the pair cannot be merged automatically (no shared
// state, or lineages that cross). The result carries `merged_at`, the time of the
// merge, as updated_at, and the local history with the remote side added, so that a
// later merge with the remote side's next version finds the state they share.
std::optional<vault::VaultItem> merge_items(const vault::VaultItem& local,
                                            const vault::VaultItem& remote,
                                            common::Timestamp merged_at);

// The two copies hold the same state: their history and change time aside.
bool same_state(const vault::VaultItem& a, const vault::VaultItem& b);
// `remote` brings back a state that `local` has already moved past: it equals one
// of local's earlier snapshots, while local's own state is not among remote's (an
// edit back to an earlier value, made after seeing local, has local in its history).
bool is_rollback(const vault::VaultItem& local, const vault::VaultItem& remote);

// The item's JSON object without "history" and "updated_at".
std::optional<Json> state(const vault::VaultItem& item);
// The item's own state, then the states of its history snapshots, newest first;
// snapshots that do not read as this item are skipped.
std::vector<Json> ancestors(const vault::VaultItem& item);

// Absent sides are null pointers. `path` names the value's place in the state.
Outcome merge_optional(const Json* base, const Json* local, const Json* remote,
                       std::string_view path);
// Arrays of objects keyed by their "id"; none means conflict.
std::optional<Json> merge_keyed(const Json& base, const Json& local, const Json& remote,
                                std::string_view path);
// Element id -> element; none when an element lacks a non-empty string "id" or
// an id repeats.
std::optional<std::map<std::string, const Json*>> keyed(const Json& array);
// The element ids in array order; none when an element lacks a string "id".
std::optional<std::vector<std::string>> order(const Json& array);

}  // namespace corvane::core::sync::merge
