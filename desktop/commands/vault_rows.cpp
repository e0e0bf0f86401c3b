/*
 * Turns a vault item summary and a stored folder record into rows of plain values, with
 * identifiers, the item's kind and its times already rendered as text, so that writing them as
 * JSON needs nothing from the vault or storage types.
 */
#include "desktop/commands/vault_rows.hpp"

#include "common/time.hpp"
#include "vault/item_type.hpp"

namespace corvane::desktop::commands {

VaultItemSummaryDto VaultItemSummaryDto::from(const vault::VaultItemSummary& summary) {
    return {.id = summary.id.to_string(),
            .name = summary.name,
            .subtitle = summary.subtitle,
            .website = summary.host,
            .item_type = std::string(vault::label(summary.item_type)),
            .favorite = summary.favorite,
            .folder_id =
                summary.folder_id ? std::optional(summary.folder_id->to_string()) : std::nullopt,
            .tags = summary.tags,
            .created_at = common::format_rfc3339_offset(summary.created_at),
            .updated_at = common::format_rfc3339_offset(summary.updated_at)};
}

// A folder without a parent gets an empty optional and not an empty string.
FolderInfo FolderInfo::from(const storage::FolderRecord& folder) {
    return {.id = folder.id.to_string(),
            .name = folder.name,
            .parent_id =
                folder.parent_id ? std::optional(folder.parent_id->to_string()) : std::nullopt};
}

}  // namespace corvane::desktop::commands
