// The list projection of an item that every list, search and autofill path shows:
// identity, name, kind, folder, flags and dates, with a subtitle and a site host
// taken from its fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "vault/item.hpp"
#include "vault/item_type.hpp"

namespace corvane::vault {

struct VaultItemSummary {
    common::SecretString name;
    common::SecretString subtitle;  // taken from a field value, so wiped like one
    std::optional<std::string> host;
    std::vector<std::string> tags;
    common::Uuid id;
    std::optional<common::Uuid> folder_id;
    common::Timestamp created_at;
    common::Timestamp updated_at;
    bool favorite = false;
    ItemType item_type = ItemType::Login;

    // A snapshot: later changes of the item do not reach it.
    static VaultItemSummary from(const VaultItem& item);

    bool operator==(const VaultItemSummary&) const = default;
};

// `VaultItem::uris`: the values of all url fields, sections and fields in order,
// exactly as stored (blank ones included).
std::vector<common::SecretString> uris(const VaultItem& item);

// `VaultItem::subtitle`: the first text field whose label contains "username" or
// the first email field; failing that, for a credit card, "**** " and the last
// four characters of the first field labelled with "number" that has four or
// more; otherwise empty.
common::SecretString subtitle(const VaultItem& item);

}  // namespace corvane::vault
