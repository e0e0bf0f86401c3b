// The plaintext vault item and its JSON: the one form in which an item is sealed,
// stored, synced, kept in its own history and exported. The bytes written here
// are a stored format: keys, their order and the value forms must not change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/declare.hpp"
#include "common/json/error.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "vault/item_type.hpp"
#include "vault/section.hpp"

namespace corvane::vault {

// One earlier state of an item.
struct HistoryEntry {
    // The item JSON of that state, written from a copy whose history was emptied.
    // It holds the old secrets, so it wipes itself like the item's own texts.
    common::SecretString data;
    common::Timestamp timestamp;  // the updated_at of that state

    bool operator==(const HistoryEntry&) const = default;
};

struct VaultItem {
    common::Uuid id;
    ItemType item_type = ItemType::Login;
    common::SecretString name;
    std::vector<Section> sections;
    std::optional<common::Uuid> folder_id;
    bool favorite = false;
    std::vector<HistoryEntry> history;  // oldest first
    common::SecretString notes;
    common::Timestamp created_at;
    common::Timestamp updated_at;
    // Never looked into here; null and absent both mean none. A generic value
    // whose strings wipe, as passkey material is a secret like the item's texts.
    common::json::OptionalSecretValue passkey_data;
    std::vector<std::string> tags;     // as given: empty and repeated tags stay
    std::uint32_t schema_version = 1;  // also the value taken when absent

    // `VaultItem::new`: a fresh version-4 id, created_at = updated_at = `now`, the
    // name moved in unchanged, everything else empty, no folder, no passkey data,
    // schema_version 1.
    static VaultItem create(ItemType item_type, common::SecretString name, common::Timestamp now);

    VaultItem() = default;
    VaultItem(const VaultItem&) = default;
    VaultItem(VaultItem&&) noexcept = default;
    VaultItem& operator=(const VaultItem&) = default;
    VaultItem& operator=(VaultItem&&) noexcept = default;
    // Wipes the name, then the notes, over their whole buffers; field values are
    // wiped by the fields.
    ~VaultItem();

    bool operator==(const VaultItem&) const = default;
};

// Every member but the history, which is left empty: for a caller about to replace it,
// since a long history is most of an item.
VaultItem copy_without_history(const VaultItem& item);

// About how many bytes the item's JSON takes, for a buffer reserved before writing it:
// a long history would otherwise be copied (and wiped) at each doubling of the buffer.
std::size_t json_size_hint(const VaultItem& item);

// Writing cannot fail. The text holds the item's secrets, so it wipes itself.
common::SecretString serialize(const VaultItem& item);
// A JSON array of item objects in list order.
common::SecretString serialize_list(std::span<const VaultItem> items);
// A generic object with the same keys and value forms (written out, its keys
// come alphabetically), in the wiping tree since it holds the item's secrets.
common::json::SecretValue to_value(const VaultItem& item);

// Reading from bytes or text: strict JSON, exactly one value, errors with line
// and column. A failed read yields no partial item.
std::expected<VaultItem, common::json::Error> deserialize(std::span<const std::uint8_t> bytes);
std::expected<VaultItem, common::json::Error> deserialize(std::string_view text);
// Reading from a generic value: the same member rules, errors without position.
std::expected<VaultItem, common::json::Error> deserialize_value(const common::json::Value& value);
std::expected<VaultItem, common::json::Error> deserialize_value(
    const common::json::SecretValue& value);
// A JSON array of items, each read by the rules of one item (its depth limit
// counted from its own object); the first element that fails fails the list.
std::expected<std::vector<VaultItem>, common::json::Error> deserialize_list(
    std::span<const std::uint8_t> bytes);

}  // namespace corvane::vault

// JSON: HistoryEntry as {"data","timestamp"}, both required; VaultItem as its
// thirteen keys in the order of the members, of which folder_id, passkey_data,
// tags and schema_version may be absent. Compiled in item.cpp.
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::vault::HistoryEntry);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::vault::VaultItem);
