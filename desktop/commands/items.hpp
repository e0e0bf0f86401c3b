// The item commands of the vault window (list, read, save, delete, search) and the
// rows they answer, which the folder and trash commands answer too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/json.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"
#include "storage/folders.hpp"
#include "vault/item.hpp"
#include "vault/summary.hpp"

namespace corvane::desktop::commands {

// One row of an item list. Times are RFC 3339 in UTC with "+00:00".
struct VaultItemSummaryDto {
    std::string id;
    common::SecretString name;
    common::SecretString subtitle;
    std::optional<std::string> website;
    std::string item_type;  // the kind's display label, "Login", "Credit Card", ...
    bool favorite = false;
    std::optional<std::string> folder_id;
    std::vector<std::string> tags;
    std::optional<std::string> created_at;
    std::string updated_at;

    static VaultItemSummaryDto from(vault::VaultItemSummary summary);
};

struct FolderInfo {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;

    static FolderInfo from(const storage::FolderRecord& folder);
};

// The snapshot's items, answered in the form of VaultItemSummaryDto but written
// straight from the summaries: a large vault's rows are not first copied into a
// second list of rows.
struct SnapshotItems {
    std::vector<vault::VaultItemSummary> summaries;
};

struct VaultSnapshotDto {
    SnapshotItems items;
    std::vector<FolderInfo> folders;
};

// get_item's answer: the item's own JSON, written straight from the item rather than
// through a generic tree, which would copy an item with a long history once more.
struct ItemAnswer {
    vault::VaultItem item;
};

constexpr auto json_record(std::type_identity<VaultItemSummaryDto>) {
    namespace j = common::json;
    using D = VaultItemSummaryDto;
    return j::record<D>(
        "VaultItemSummaryDto", j::required("id", &D::id), j::required("name", &D::name),
        j::required("subtitle", &D::subtitle), j::optional("website", &D::website),
        j::required("item_type", &D::item_type), j::required("favorite", &D::favorite),
        j::optional("folder_id", &D::folder_id), j::required("tags", &D::tags),
        j::optional("created_at", &D::created_at), j::required("updated_at", &D::updated_at));
}

constexpr auto json_record(std::type_identity<FolderInfo>) {
    namespace j = common::json;
    return j::record<FolderInfo>("FolderInfo", j::required("id", &FolderInfo::id),
                                 j::required("name", &FolderInfo::name),
                                 j::optional("parent_id", &FolderInfo::parent_id));
}

}  // namespace corvane::desktop::commands

namespace corvane::common::json {

// Only ever written: the snapshot is an answer, never read back.
template <>
struct Codec<desktop::commands::SnapshotItems> {
    static constexpr bool kHoldsSecret = true;
    static void write(Writer& w, const desktop::commands::SnapshotItems& items);
};

template <>
struct Codec<desktop::commands::ItemAnswer> {
    static constexpr bool kHoldsSecret = true;
    static void write(Writer& w, const desktop::commands::ItemAnswer& answer);
};

template <>
struct Codec<desktop::commands::VaultSnapshotDto> {
    static constexpr bool kHoldsSecret = true;
    static void write(Writer& w, const desktop::commands::VaultSnapshotDto& snapshot);
};

}  // namespace corvane::common::json

namespace corvane::desktop::commands {

std::vector<VaultItemSummaryDto> summary_rows(std::vector<vault::VaultItemSummary> list);
std::vector<FolderInfo> folder_rows(const std::vector<storage::FolderRecord>& list);

// How many rows search_items answers without a limit.
inline constexpr std::uint64_t kDefaultSearchLimit = 50;

boost::asio::awaitable<AppResult<VaultSnapshotDto>> get_vault_snapshot(AppState& state);
boost::asio::awaitable<AppResult<ItemAnswer>> get_item(AppState& state, std::string id);
// With `expected_updated_at` the save happens only while the stored item still has
// that change time; a mismatch answers sync_conflict and changes nothing.
boost::asio::awaitable<AppResult<void>> save_item(AppState& state, common::json::SecretValue item,
                                                  std::optional<std::string> expected_updated_at);
boost::asio::awaitable<AppResult<void>> delete_item(AppState& state, std::string id);
std::vector<VaultItemSummaryDto> search_items(AppState& state, std::string query,
                                              std::optional<std::uint64_t> limit);

// This family's rows of the command table.
std::span<const CommandRow> items_command_rows();

}  // namespace corvane::desktop::commands
