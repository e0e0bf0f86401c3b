// The list rows of items and folders as the interface receives them, made from the
// session's summaries and the folder rows. The unlock answers carry them.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/json.hpp"
#include "common/secret.hpp"
#include "storage/folders.hpp"
#include "vault/summary.hpp"

namespace corvane::desktop::commands {

// One item of the list. Times, identifiers and the kind are text here, so two rows can't be
// ordered by time or matched by kind without going back to the summary.
struct VaultItemSummaryDto {
    std::string id;
    // The name and subtitle stay in SecretString, while the website and tags are ordinary strings.
    common::SecretString name;
    common::SecretString subtitle;
    std::optional<std::string> website;
    std::string item_type;  // the kind's display label ("Secure Note")
    bool favorite = false;
    // Empty when the summary names no folder.
    std::optional<std::string> folder_id;
    std::vector<std::string> tags;
    std::optional<std::string> created_at;  // RFC 3339 with "+00:00"
    std::string updated_at;

    static VaultItemSummaryDto from(const vault::VaultItemSummary& summary);
};

// Folders come as a flat list: a tree has to be built by matching each parent_id with the id of
// another row.
struct FolderInfo {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;

    static FolderInfo from(const storage::FolderRecord& folder);
};

// The parameter carries only a type, so this overload can be chosen without a row at hand.
constexpr auto json_record(std::type_identity<VaultItemSummaryDto>) {
    namespace j = common::json;
    using D = VaultItemSummaryDto;
    // Binds each JSON key to its member; the optional entries are exactly the std::optional
    // members. A new member stays out of the JSON until it is listed here.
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
