// The conflict review commands: the stored conflicts side by side with their
// differing fields (sensitive values hidden), the differing fields in full while the
// conflict is still the one the user saw, and the user's choice of a side.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sync/conflict_review.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

AppResult<std::vector<core::sync::ConflictReview>> get_conflicts(AppState& state);
AppResult<std::vector<core::sync::ConflictFieldDiff>> reveal_conflict_fields(
    AppState& state, std::string item_id, std::string expected_detected_at,
    std::optional<std::string> expected_local_updated_at);
AppResult<void> resolve_conflict(AppState& state, std::string item_id, std::string keep,
                                 std::optional<std::string> expected_detected_at,
                                 std::optional<std::string> expected_local_updated_at);

// This family's rows of the command table.
std::span<const CommandRow> conflicts_command_rows();

}  // namespace corvane::desktop::commands
