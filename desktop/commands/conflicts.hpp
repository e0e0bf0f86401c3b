// The conflict review commands: the stored conflicts side by side with their
// differing fields (sensitive values hidden), the differing fields in full while the
// conflict is still the one the user saw, and the user's choice of a side.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/json.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::commands {

struct ConflictVersionDto {
    std::optional<common::SecretString> name;
    std::optional<std::string> item_type;
    std::optional<std::string> updated_at;
    bool deleted = false;
    bool favorite = false;
    std::optional<std::string> folder_id;
};

constexpr auto json_record(std::type_identity<ConflictVersionDto>) {
    namespace j = common::json;
    return j::record<ConflictVersionDto>("ConflictVersion",
                                         j::required("name", &ConflictVersionDto::name),
                                         j::required("item_type", &ConflictVersionDto::item_type),
                                         j::required("updated_at", &ConflictVersionDto::updated_at),
                                         j::required("deleted", &ConflictVersionDto::deleted),
                                         j::required("favorite", &ConflictVersionDto::favorite),
                                         j::required("folder_id", &ConflictVersionDto::folder_id));
}

struct ConflictFieldDiffDto {
    std::string label;
    std::string field_type;
    bool sensitive = false;
    std::optional<common::SecretString> local_value;
    std::optional<common::SecretString> remote_value;
    bool local_present = false;
    bool remote_present = false;
};

constexpr auto json_record(std::type_identity<ConflictFieldDiffDto>) {
    namespace j = common::json;
    return j::record<ConflictFieldDiffDto>(
        "ConflictFieldDiff", j::required("label", &ConflictFieldDiffDto::label),
        j::required("field_type", &ConflictFieldDiffDto::field_type),
        j::required("sensitive", &ConflictFieldDiffDto::sensitive),
        j::required("local_value", &ConflictFieldDiffDto::local_value),
        j::required("remote_value", &ConflictFieldDiffDto::remote_value),
        j::required("local_present", &ConflictFieldDiffDto::local_present),
        j::required("remote_present", &ConflictFieldDiffDto::remote_present));
}

struct ConflictDto {
    std::string item_id;
    std::string detected_at;
    bool remote_metadata_complete = false;
    bool remote_content_verified = false;
    bool local_resolution_ready = false;
    std::optional<ConflictVersionDto> local;
    std::optional<ConflictVersionDto> remote;
    std::vector<ConflictFieldDiffDto> field_changes;
    bool notes_changed = false;
    bool tags_changed = false;
    bool preview_error = false;
};

constexpr auto json_record(std::type_identity<ConflictDto>) {
    namespace j = common::json;
    return j::record<ConflictDto>(
        "Conflict", j::required("item_id", &ConflictDto::item_id),
        j::required("detected_at", &ConflictDto::detected_at),
        j::required("remote_metadata_complete", &ConflictDto::remote_metadata_complete),
        j::required("remote_content_verified", &ConflictDto::remote_content_verified),
        j::required("local_resolution_ready", &ConflictDto::local_resolution_ready),
        j::required("local", &ConflictDto::local), j::required("remote", &ConflictDto::remote),
        j::required("field_changes", &ConflictDto::field_changes),
        j::required("notes_changed", &ConflictDto::notes_changed),
        j::required("tags_changed", &ConflictDto::tags_changed),
        j::required("preview_error", &ConflictDto::preview_error));
}

// One field flattened for the comparison.
struct ComparableField {
    std::string label;
    std::string kind;  // the JSON name of the field kind
    common::SecretString value;
    bool sensitive = false;  // hidden, or a password or one-time-code field
};

// Keyed by "<section id>:<field id>"; a later field with the same key replaces an
// earlier one.
std::map<std::string, ComparableField> comparable_fields(
    const std::vector<vault::Section>& sections);
std::vector<ConflictFieldDiffDto> field_diffs(const vault::VaultItem* local,
                                              const vault::VaultItem* remote, bool reveal);
// The first 80 characters, then "..." when there were more.
common::SecretString truncate_preview(std::string_view text);

AppResult<std::vector<ConflictDto>> get_conflicts(AppState& state);
AppResult<std::vector<ConflictFieldDiffDto>> reveal_conflict_fields(
    AppState& state, std::string item_id, std::string expected_detected_at,
    std::optional<std::string> expected_local_updated_at);
AppResult<void> resolve_conflict(AppState& state, std::string item_id, std::string keep,
                                 std::optional<std::string> expected_detected_at,
                                 std::optional<std::string> expected_local_updated_at);

// This family's rows of the command table.
std::span<const CommandRow> conflicts_command_rows();

}  // namespace corvane::desktop::commands
