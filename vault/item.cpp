#include "vault/item.hpp"

#include "common/json/json.hpp"

namespace corvane::vault {

namespace json = common::json;

VaultItem VaultItem::create(ItemType item_type, common::SecretString name) {
    VaultItem item;
    item.id = common::Uuid::new_v4();
    item.item_type = item_type;
    item.name = std::move(name);
    item.created_at = common::now_utc();
    item.updated_at = item.created_at;
    item.schema_version = 1;
    return item;
}

VaultItem::~VaultItem() {
    // Members die in reverse order; the name goes first on purpose, then the notes.
    name = common::SecretString();
    notes = common::SecretString();
}

common::SecretString serialize(const VaultItem& item) {
    // Most items fit in this, which saves the growth steps of the buffer.
    return json::write_secret(item, json::Writer::Style::Compact, 1024);
}

common::SecretString serialize_list(std::span<const VaultItem> items) {
    json::Writer writer;
    writer.reserve(items.size() * 1024 + 2);
    writer.begin_array();
    for (const VaultItem& item : items) json::Codec<VaultItem>::write(writer, item);
    writer.end_array();
    return writer.take_secret();
}

json::Value to_value(const VaultItem& item) { return json::to_value(item); }

std::expected<VaultItem, json::Error> deserialize(std::span<const std::uint8_t> bytes) {
    return json::read<VaultItem>(bytes);
}

std::expected<VaultItem, json::Error> deserialize(std::string_view text) {
    return json::read<VaultItem>(text);
}

std::expected<VaultItem, json::Error> deserialize_value(const json::Value& value) {
    return json::from_value<VaultItem>(value);
}

std::expected<std::vector<VaultItem>, json::Error> deserialize_list(
    std::span<const std::uint8_t> bytes) {
    // Each item keeps the whole depth it has when read alone: the list's own
    // array does not count against it, so that every list written reads back.
    return json::read<std::vector<VaultItem>>(bytes, json::kMaxDepth + 1);
}

}  // namespace corvane::vault
