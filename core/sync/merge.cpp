#include "core/sync/merge.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "common/time.hpp"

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

// One state of an item in a form that compares cheaply: the item without history
// and time, and its writer's text without the passkey data. The writer is
// deterministic, so equal texts and structurally equal passkey data mean equal
// states; the passkey data is compared as a JSON value because its numbers may
// be spelled in more than one way.
struct Candidate {
    vault::VaultItem item;
    common::json::OptionalSecretValue passkey_data;
    common::SecretString text;

    explicit Candidate(vault::VaultItem bare) : item(std::move(bare)) {
        item.history.clear();
        item.updated_at = {};
        passkey_data = std::move(item.passkey_data);
        item.passkey_data.reset();
        if (passkey_data && passkey_data->is_null()) passkey_data.reset();
        text = vault::serialize(item);
    }
    bool operator==(const Candidate& other) const {
        return text == other.text.view() && passkey_data == other.passkey_data;
    }
    std::optional<Json> state() const {
        vault::VaultItem whole = item;
        whole.passkey_data = passkey_data;
        return state_of_value(vault::to_value(whole));
    }
};

Candidate own_candidate(const vault::VaultItem& item) { return Candidate(bare_copy(item)); }

std::optional<Candidate> snapshot_candidate(const vault::VaultItem& item,
                                            const vault::HistoryEntry& entry) {
    auto earlier = vault::deserialize(entry.data.view());
    if (!earlier || earlier->id != item.id) return std::nullopt;
    return Candidate(std::move(*earlier));
}

}  // namespace

std::optional<vault::VaultItem> merge_items(const vault::VaultItem& local,
                                            const vault::VaultItem& remote) {
    if (local.id != remote.id || local.schema_version != remote.schema_version) {
        return std::nullopt;
    }
    std::vector<Candidate> remote_states;
    remote_states.reserve(remote.history.size() + 1);
    remote_states.push_back(own_candidate(remote));
    for (auto entry = remote.history.rbegin(); entry != remote.history.rend(); ++entry) {
        if (auto earlier = snapshot_candidate(remote, *entry)) {
            remote_states.push_back(std::move(*earlier));
        }
    }
    const auto seen_remotely = [&](const Candidate& candidate) {
        return std::find(remote_states.begin(), remote_states.end(), candidate) !=
               remote_states.end();
    };

    // Local-first: the newest local state that the remote side has also seen. The
    // older local snapshots are read only as far as the search goes.
    const Candidate local_state = own_candidate(local);
    std::optional<Candidate> base;
    if (seen_remotely(local_state)) {
        base = local_state;
    } else {
        for (auto entry = local.history.rbegin(); entry != local.history.rend(); ++entry) {
            auto candidate = snapshot_candidate(local, *entry);
            if (candidate && seen_remotely(*candidate)) {
                base = std::move(candidate);
                break;
            }
        }
    }
    if (!base) return std::nullopt;

    const auto base_json = base->state();
    const auto local_json = local_state.state();
    const auto remote_json = remote_states.front().state();
    if (!base_json || !local_json || !remote_json) return std::nullopt;
    auto outcome = merge_optional(&*base_json, &*local_json, &*remote_json, "");
    if (outcome.kind != Outcome::Kind::Merged || !outcome.value.is_object()) return std::nullopt;

    // The local history is put back whole below; an empty list decodes the same
    // way without writing and reading every snapshot once more.
    outcome.value["history"] = Json::array();
    outcome.value["updated_at"] = common::format_rfc3339_z(local.updated_at);
    auto merged = vault::deserialize_value(outcome.value);
    if (!merged) return std::nullopt;
    merged->history = local.history;
    merged->updated_at = common::now_utc();
    return std::move(*merged);
}

}  // namespace corvane::core::sync::merge
