#include "core/sync/merge.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "common/time.hpp"
#include "core/session/item_rows.hpp"

namespace corvane::core::sync::merge {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string child_path(std::string_view path, std::string_view member) {
    if (path.empty()) return std::string(member);
    std::string out;
    out.reserve(path.size() + 1 + member.size());
    out.append(path).push_back('.');
    out.append(member);
    return out;
}

std::optional<Json> state_of_value(Json value) {
    if (!value.is_object()) return std::nullopt;
    value.erase("history");
    value.erase("updated_at");
    return value;
}

const Json* member_of(const Json& object, const std::string& name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

Outcome merge_objects(const Json& base, const Json& local, const Json& remote,
                      std::string_view path) {
    std::set<std::string> names;
    for (const Json* side : {&base, &local, &remote}) {
        for (auto it = side->begin(); it != side->end(); ++it) names.insert(it.key());
    }
    Json merged = Json::object();
    for (const auto& name : names) {
        auto outcome = merge_optional(member_of(base, name), member_of(local, name),
                                      member_of(remote, name), child_path(path, name));
        if (outcome.kind == Outcome::Kind::Conflict) return Outcome::conflict();
        if (outcome.kind == Outcome::Kind::Merged) merged[name] = std::move(outcome.value);
    }
    return Outcome::merged(std::move(merged));
}

std::vector<std::string> filtered(const std::vector<std::string>& ids,
                                  const std::map<std::string, const Json*>& base) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        if (base.contains(id)) out.push_back(id);
    }
    return out;
}

const Json* find_in(const std::map<std::string, const Json*>& map, const std::string& id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : found->second;
}

}  // namespace

namespace {

// A copy without the history, which the state leaves out anyway and which is most
// of an item's bytes.
vault::VaultItem bare_copy(const vault::VaultItem& item) {
    vault::VaultItem bare;
    bare.id = item.id;
    bare.item_type = item.item_type;
    bare.name = item.name;
    bare.sections = item.sections;
    bare.folder_id = item.folder_id;
    bare.favorite = item.favorite;
    bare.notes = item.notes;
    bare.created_at = item.created_at;
    bare.passkey_data = item.passkey_data;
    bare.tags = item.tags;
    bare.schema_version = item.schema_version;
    return bare;
}

}  // namespace

std::optional<Json> state(const vault::VaultItem& item) {
    return state_of_value(vault::to_value(bare_copy(item)));
}

namespace {

// The state of one history snapshot of `item`, or none when it is not one.
std::optional<Json> snapshot_state(const vault::VaultItem& item, const vault::HistoryEntry& entry) {
    auto earlier = vault::deserialize(entry.data.view());
    if (!earlier || earlier->id != item.id) return std::nullopt;
    earlier->history.clear();
    return state_of_value(vault::to_value(*earlier));
}

}  // namespace

std::vector<Json> ancestors(const vault::VaultItem& item) {
    std::vector<Json> out;
    if (auto own = state(item)) out.push_back(std::move(*own));
    for (auto entry = item.history.rbegin(); entry != item.history.rend(); ++entry) {
        if (auto earlier = snapshot_state(item, *entry)) out.push_back(std::move(*earlier));
    }
    return out;
}

Outcome merge_optional(const Json* base, const Json* local, const Json* remote,
                       std::string_view path) {
    if (!local && !remote) return Outcome::absent();
    if (!local) {
        if (!base) return Outcome::merged(*remote);
        return *remote == *base ? Outcome::absent() : Outcome::conflict();
    }
    if (!remote) {
        if (!base) return Outcome::merged(*local);
        return *local == *base ? Outcome::absent() : Outcome::conflict();
    }
    if (*local == *remote) return Outcome::merged(*local);
    if (!base) return Outcome::conflict();
    if (*local == *base) return Outcome::merged(*remote);
    if (*remote == *base) return Outcome::merged(*local);
    if (base->is_object() && local->is_object() && remote->is_object() && path != "passkey_data" &&
        !ends_with(path, "fields")) {
        return merge_objects(*base, *local, *remote, path);
    }
    if (base->is_array() && local->is_array() && remote->is_array() &&
        (ends_with(path, "sections") || ends_with(path, "fields"))) {
        auto merged = merge_keyed(*base, *local, *remote, path);
        if (!merged) return Outcome::conflict();
        return Outcome::merged(std::move(*merged));
    }
    return Outcome::conflict();
}

std::optional<std::map<std::string, const Json*>> keyed(const Json& array) {
    if (!array.is_array()) return std::nullopt;
    std::map<std::string, const Json*> out;
    for (const auto& element : array) {
        if (!element.is_object()) return std::nullopt;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) return std::nullopt;
        const auto& text = id->get_ref<const std::string&>();
        if (text.empty() || !out.emplace(text, &element).second) return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::string>> order(const Json& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        if (!element.is_object()) return std::nullopt;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) return std::nullopt;
        out.push_back(id->get<std::string>());
    }
    return out;
}

std::optional<Json> merge_keyed(const Json& base, const Json& local, const Json& remote,
                                std::string_view path) {
    auto b = keyed(base);
    auto l = keyed(local);
    auto r = keyed(remote);
    if (!b || !l || !r) return std::nullopt;
    auto bo = order(base);
    auto lo = order(local);
    auto ro = order(remote);
    if (!bo || !lo || !ro) return std::nullopt;

    const auto bf = filtered(*bo, *b);
    const auto lf = filtered(*lo, *b);
    const auto rf = filtered(*ro, *b);
    // Only one side may have changed the relative order of the shared elements
    // (removals included), unless both made the same change.
    if (lf != bf && rf != bf && lf != rf) return std::nullopt;

    std::set<std::string> ids;
    for (const auto* map : {&*b, &*l, &*r}) {
        for (const auto& [id, element] : *map) ids.insert(id);
    }
    std::map<std::string, Json> survivors;
    for (const auto& id : ids) {
        auto outcome = merge_optional(find_in(*b, id), find_in(*l, id), find_in(*r, id), path);
        if (outcome.kind == Outcome::Kind::Conflict) return std::nullopt;
        if (outcome.kind == Outcome::Kind::Merged) survivors.emplace(id, std::move(outcome.value));
    }

    const auto& leading = lf != bf ? *lo : (rf != bf ? *ro : *bo);
    Json out = Json::array();
    const std::vector<std::string>* walks[] = {&leading, &*lo, &*ro};
    for (const auto* walk : walks) {
        for (const auto& id : *walk) {
            auto found = survivors.find(id);
            if (found == survivors.end()) continue;
            out.push_back(std::move(found->second));
            survivors.erase(found);
        }
    }
    return out;
}

namespace {

// One state of an item in a form that compares cheaply: the item itself without
// history and time. Two states are equal exactly when these items are equal, since
// the state is written from the item's members alone and the passkey data is
// compared as a JSON value (so numbers spelled in more than one way still match).
// Comparing members avoids writing each candidate's text just to compare it.
struct Candidate {
    vault::VaultItem item;

    explicit Candidate(vault::VaultItem bare) : item(std::move(bare)) {
        item.history.clear();
        item.updated_at = {};
        if (item.passkey_data && item.passkey_data->is_null()) item.passkey_data.reset();
    }
    bool operator==(const Candidate& other) const { return item == other.item; }
    std::optional<Json> state() const { return state_of_value(vault::to_value(item)); }
};

Candidate own_candidate(const vault::VaultItem& item) { return Candidate(bare_copy(item)); }

std::optional<Candidate> snapshot_candidate(const vault::VaultItem& item,
                                            const vault::HistoryEntry& entry) {
    auto earlier = vault::deserialize(entry.data.view());
    if (!earlier || earlier->id != item.id) return std::nullopt;
    return Candidate(std::move(*earlier));
}

}  // namespace

namespace {

// The outcome for one member of the state when the three sides can be compared as
// whole values: equal sides, or a change on one side only. Mirrors the first rules
// of merge_optional, which the JSON merge applies to the same member.
enum class Pick { Local, Remote, Deeper };

template <class T>
Pick pick(const T& base, const T& local, const T& remote) {
    if (local == remote) return Pick::Local;
    if (local == base) return Pick::Remote;
    if (remote == base) return Pick::Local;
    return Pick::Deeper;
}

// The member-wise merge on the items themselves, without building JSON: every
// member but the sections is a unit (two different changes conflict), so only a
// section list changed on both sides needs the JSON rules. Answers the merged
// state as an item, none for a conflict, or `fallback` for the JSON merge. Every
// member of the state is listed here (a test pins the state's members): one left
// out would keep its local value whatever the remote side did.
std::optional<vault::VaultItem> merge_members(const vault::VaultItem& base,
                                              const vault::VaultItem& local,
                                              const vault::VaultItem& remote, bool& fallback) {
    vault::VaultItem out = local;
    bool conflict = false;
    auto unit = [&](auto member) {
        switch (pick(base.*member, local.*member, remote.*member)) {
            case Pick::Local:
                break;
            case Pick::Remote:
                out.*member = remote.*member;
                break;
            case Pick::Deeper:
                conflict = true;
                break;
        }
    };
    unit(&vault::VaultItem::item_type);
    unit(&vault::VaultItem::name);
    unit(&vault::VaultItem::folder_id);
    unit(&vault::VaultItem::favorite);
    unit(&vault::VaultItem::notes);
    unit(&vault::VaultItem::created_at);
    unit(&vault::VaultItem::passkey_data);
    unit(&vault::VaultItem::tags);
    if (conflict) return std::nullopt;
    switch (pick(base.sections, local.sections, remote.sections)) {
        case Pick::Local:
            break;
        case Pick::Remote:
            out.sections = remote.sections;
            break;
        case Pick::Deeper:
            fallback = true;
            return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<vault::VaultItem> merge_items(const vault::VaultItem& local,
                                            const vault::VaultItem& remote,
                                            common::Timestamp merged_at) {
    if (local.id != remote.id || local.schema_version != remote.schema_version) {
        return std::nullopt;
    }
    // Each remote snapshot is read once; its text is kept so that a local snapshot
    // with the very same text is known to be the same state without reading it.
    struct RemoteState {
        Candidate candidate;
        const common::SecretString* text;  // none for the item's own state
    };
    std::vector<RemoteState> remote_states;
    remote_states.reserve(remote.history.size() + 1);
    remote_states.push_back({own_candidate(remote), nullptr});
    for (auto entry = remote.history.rbegin(); entry != remote.history.rend(); ++entry) {
        if (auto earlier = snapshot_candidate(remote, *entry)) {
            remote_states.push_back({std::move(*earlier), &entry->data});
        }
    }
    // The newest remote position of a state; none when the remote side never had it.
    const auto position_of = [&](const Candidate& candidate) -> std::optional<std::size_t> {
        for (std::size_t j = 0; j < remote_states.size(); ++j) {
            if (remote_states[j].candidate == candidate) return j;
        }
        return std::nullopt;
    };
    const auto position_of_text = [&](const common::SecretString& text) {
        std::optional<std::size_t> found;
        for (std::size_t j = 0; j < remote_states.size() && !found; ++j) {
            if (remote_states[j].text != nullptr && *remote_states[j].text == text.view())
                found = j;
        }
        return found;
    };
    // Each local snapshot, newest first, once; the same text as a remote snapshot is
    // the same state (the ids are equal) without a second read.
    const auto local_position = [&](const vault::HistoryEntry& entry) {
        // An equal state may also sit nearer the front than the equal text.
        if (auto found = position_of_text(entry.data)) {
            return position_of(remote_states[*found].candidate);
        }
        auto snapshot = snapshot_candidate(local, entry);
        return snapshot ? position_of(*snapshot) : std::nullopt;
    };

    // Local-first: the newest local state that the remote side has also seen.
    const Candidate local_state = own_candidate(local);
    std::optional<std::size_t> base_at = position_of(local_state);
    auto entry = local.history.rbegin();
    for (; !base_at && entry != local.history.rend(); ++entry) base_at = local_position(*entry);
    if (!base_at) return std::nullopt;
    // The lineages must not cross: an older local state that the remote side had
    // more recently than the base means one side came back to an earlier state (a
    // change back, a removal undone) and the base is only an equal state, not the
    // shared version. Merged from it, that side's change back would be taken for no
    // change at all; the pair is left for the user instead.
    for (; entry != local.history.rend(); ++entry) {
        const auto older = local_position(*entry);
        if (older && *older < *base_at) return std::nullopt;
    }
    const Candidate* base = &remote_states[*base_at].candidate;

    const Candidate& remote_state = remote_states.front().candidate;
    bool fallback = false;
    std::optional<vault::VaultItem> merged =
        merge_members(base->item, local_state.item, remote_state.item, fallback);
    if (fallback) {
        const auto base_json = base->state();
        const auto local_json = local_state.state();
        const auto remote_json = remote_state.state();
        if (!base_json || !local_json || !remote_json) return std::nullopt;
        auto outcome = merge_optional(&*base_json, &*local_json, &*remote_json, "");
        if (outcome.kind != Outcome::Kind::Merged || !outcome.value.is_object()) {
            return std::nullopt;
        }
        // The local history is put back whole below; an empty list decodes the
        // same way without writing and reading every snapshot once more.
        outcome.value["history"] = Json::array();
        outcome.value["updated_at"] = common::format_rfc3339_z(local.updated_at);
        auto decoded = vault::deserialize_value(outcome.value);
        if (!decoded) return std::nullopt;
        merged = std::move(*decoded);
    }
    if (!merged) return std::nullopt;
    merged->history = local.history;
    // The remote side becomes a snapshot of the merged item: the other device goes on
    // from it, and without it a later merge with its next version would find an older
    // base and take an edit made since (a removal, a change back) for no change at
    // all. The local side needs none: it never reached the service, and this device
    // goes on from the merged item itself.
    if (!(Candidate(bare_copy(*merged)) == remote_state)) {
        vault::VaultItem snapshot = bare_copy(remote);
        snapshot.updated_at = remote.updated_at;
        merged->history.push_back(vault::HistoryEntry{.data = vault::serialize(snapshot),
                                                      .timestamp = remote.updated_at});
    }
    session::trim_history(merged->history);
    merged->updated_at = merged_at;
    return merged;
}

bool same_state(const vault::VaultItem& a, const vault::VaultItem& b) {
    return a.id == b.id && own_candidate(a) == own_candidate(b);
}

bool is_rollback(const vault::VaultItem& local, const vault::VaultItem& remote) {
    if (local.id != remote.id) return false;
    const Candidate remote_state = own_candidate(remote);
    const Candidate local_state = own_candidate(local);
    if (remote_state == local_state) return false;
    bool superseded = false;
    for (const auto& entry : local.history) {
        auto earlier = snapshot_candidate(local, entry);
        if (earlier && *earlier == remote_state) {
            superseded = true;
            break;
        }
    }
    if (!superseded) return false;
    for (const auto& entry : remote.history) {
        auto earlier = snapshot_candidate(remote, entry);
        if (earlier && *earlier == local_state) return false;
    }
    return true;
}

}  // namespace corvane::core::sync::merge
