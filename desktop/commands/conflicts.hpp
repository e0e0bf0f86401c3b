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

#include "common/json/declare.hpp"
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

struct ConflictFieldDiffDto {
    std::string label;
    std::string field_type;
    bool sensitive = false;
    std::optional<common::SecretString> local_value;
    std::optional<common::SecretString> remote_value;
    bool local_present = false;
    bool remote_present = false;
};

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

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::ConflictVersionDto);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::ConflictFieldDiffDto);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::ConflictDto);
