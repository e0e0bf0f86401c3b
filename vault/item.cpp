#include "vault/item.hpp"

#include <type_traits>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::vault {

namespace json = common::json;

// The item family's field tables, compiled here once. The keys, their order and
// the value forms are a stored format.

// {"id","label","field_type","value","hidden"}; every key required.
constexpr auto json_record(std::type_identity<Field>) {
    namespace j = common::json;
    return j::record<Field>(
        "Field", j::required("id", &Field::id), j::required("label", &Field::label),
        j::required("field_type", &Field::field_type), j::required("value", &Field::value),
        j::required("hidden", &Field::hidden));
}

// {"id","label","fields"}; every key required.
constexpr auto json_record(std::type_identity<Section>) {
    namespace j = common::json;
    return j::record<Section>("Section", j::required("id", &Section::id),
                              j::required("label", &Section::label),
                              j::required("fields", &Section::fields));
}

// {"data","timestamp"}; both required.
constexpr auto json_record(std::type_identity<HistoryEntry>) {
    namespace j = common::json;
    return j::record<HistoryEntry>("HistoryEntry", j::required("data", &HistoryEntry::data),
                                   j::required("timestamp", &HistoryEntry::timestamp));
}

// The thirteen keys in written order; folder_id, passkey_data, tags and
// schema_version may be absent.
constexpr auto json_record(std::type_identity<VaultItem>) {
    namespace j = common::json;
    return j::record<VaultItem>(
        "VaultItem", j::required("id", &VaultItem::id),
        j::required("item_type", &VaultItem::item_type), j::required("name", &VaultItem::name),
        j::required("sections", &VaultItem::sections),
        j::optional("folder_id", &VaultItem::folder_id),
        j::required("favorite", &VaultItem::favorite), j::required("history", &VaultItem::history),
        j::required("notes", &VaultItem::notes), j::required("created_at", &VaultItem::created_at),
        j::required("updated_at", &VaultItem::updated_at),
        j::optional("passkey_data", &VaultItem::passkey_data),
        j::optional("tags", &VaultItem::tags),
        j::optional("schema_version", &VaultItem::schema_version));
}

VaultItem VaultItem::create(ItemType item_type, common::SecretString name, common::Timestamp now) {
    VaultItem item;
    item.id = common::Uuid::new_v4();
    item.item_type = item_type;
    item.name = std::move(name);
    item.created_at = now;
    item.updated_at = item.created_at;
    item.schema_version = 1;
    return item;
}

VaultItem copy_without_history(const VaultItem& item) {
    VaultItem copy;
    copy.id = item.id;
    copy.item_type = item.item_type;
    copy.name = item.name;
    copy.sections = item.sections;
    copy.folder_id = item.folder_id;
    copy.favorite = item.favorite;
    copy.notes = item.notes;
    copy.created_at = item.created_at;
    copy.updated_at = item.updated_at;
    copy.passkey_data = item.passkey_data;
    copy.tags = item.tags;
    copy.schema_version = item.schema_version;
    return copy;
}

VaultItem::~VaultItem() {
    // Members die in reverse order; the name goes first on purpose, then the notes.
    name = common::SecretString();
    notes = common::SecretString();
}

std::size_t json_size_hint(const VaultItem& item) {
    // Most items fit in the kilobyte; the notes and the earlier states are what grow,
    // and their escapes add about an eighth in the texts people write.
    std::size_t texts = item.notes.size();
    for (const HistoryEntry& entry : item.history) texts += entry.data.size() + 64;
    return 1024 + texts + texts / 8;
}

common::SecretString serialize(const VaultItem& item) {
    return json::write_secret(item, json::Writer::Style::Compact, json_size_hint(item));
}

common::SecretString serialize_list(std::span<const VaultItem> items) {
    json::Writer writer;
    writer.reserve(items.size() * 1024 + 2);
    writer.begin_array();
    for (const VaultItem& item : items) json::Codec<VaultItem>::write(writer, item);
    writer.end_array();
    return writer.take_secret();
}

json::SecretValue to_value(const VaultItem& item) { return json::to_secret_value(item); }

std::expected<VaultItem, json::Error> deserialize(std::span<const std::uint8_t> bytes) {
    return json::read<VaultItem>(bytes);
}

std::expected<VaultItem, json::Error> deserialize(std::string_view text) {
    return json::read<VaultItem>(text);
}

std::expected<VaultItem, json::Error> deserialize_value(const json::Value& value) {
    return json::from_value<VaultItem>(value);
}

std::expected<VaultItem, json::Error> deserialize_value(const json::SecretValue& value) {
    return json::from_value<VaultItem>(value);
}

std::expected<std::vector<VaultItem>, json::Error> deserialize_list(
    std::span<const std::uint8_t> bytes) {
    // Each item keeps the whole depth it has when read alone: the list's own
    // array does not count against it, so that every list written reads back.
    return json::read<std::vector<VaultItem>>(bytes, json::kMaxDepth + 1);
}

}  // namespace corvane::vault

CORVANE_JSON_DEFINE_CODEC(corvane::vault::Field);
CORVANE_JSON_DEFINE_CODEC(corvane::vault::Section);
CORVANE_JSON_DEFINE_CODEC(corvane::vault::HistoryEntry);
CORVANE_JSON_DEFINE_CODEC(corvane::vault::VaultItem);
