/*
 * Lets the interface list sync conflicts, compare the fields of one and settle it. The listing and
 * comparison read from both the sync manager and the session, while settling goes through the
 * manager alone. Callers send back the timestamps they last saw, so that a decision based on
 * outdated data can be refused. These commands run within the dispatch call and translate refusals
 * into errors the user can act on.
 */
#include "desktop/commands/conflicts.hpp"

#include "desktop/ipc/command.hpp"

#include <utility>
#include <variant>

#include "core/sync/conflict_review.hpp"
#include "core/sync/sync_manager.hpp"

namespace corvane::desktop::commands {

AppResult<std::vector<core::sync::ConflictReview>> get_conflicts(AppState& state) {
    auto conflicts = core::sync::review_conflicts(*state.sync_manager(), *state.session());
    // Every listing failure, a locked vault included, is reported with its text.
    if (!conflicts) return std::unexpected(AppError::internal(conflicts.error().message()));
    return std::move(*conflicts);
}

// The core call has three kinds of outcome: an error, the list of field differences, or a refusal
// saying why the fields were not revealed. Only the list becomes a successful answer.
AppResult<std::vector<core::sync::ConflictFieldDiff>> reveal_conflict_fields(
    AppState& state, std::string item_id, std::string expected_detected_at,
    std::optional<std::string> expected_local_updated_at) {
    using core::sync::RevealRefusal;
    auto revealed =
        core::sync::reveal_conflict_fields(*state.sync_manager(), *state.session(), item_id,
                                           expected_detected_at, expected_local_updated_at);
    if (!revealed) return std::unexpected(AppError::from(std::move(revealed.error())));
    // Asking for a pointer tests which alternative is held without throwing. Once this test fails
    // the value must be a RevealRefusal, which makes the std::get below valid.
    if (auto* fields = std::get_if<std::vector<core::sync::ConflictFieldDiff>>(&*revealed))
        return std::move(*fields);
    // A changed conflict or local item is reported as a sync conflict, which a refresh can
    // resolve. Unverifiable leaves the switch and becomes invalid input, as refreshing is not
    // offered as a remedy there.
    switch (std::get<RevealRefusal>(*revealed)) {
        case RevealRefusal::ConflictChanged:
            return std::unexpected(
                AppError::sync_conflict("Conflict changed. Refresh and compare again."));
        case RevealRefusal::LocalChanged:
            return std::unexpected(
                AppError::sync_conflict("Local item changed. Refresh and compare again."));
        case RevealRefusal::Unverifiable:
            break;
    }
    return std::unexpected(AppError::invalid_input("A conflict copy cannot be verified."));
}

AppResult<void> resolve_conflict(AppState& state, std::string item_id, std::string keep,
                                 std::optional<std::string> expected_detected_at,
                                 std::optional<std::string> expected_local_updated_at) {
    // The views borrow from the string parameters, which live until this function returns and so
    // cover the call below. A missing timestamp stays an empty optional and is not turned into an
    // empty string, keeping "not supplied" distinct from a supplied value.
    std::optional<std::string_view> detected;
    if (expected_detected_at) detected = *expected_detected_at;
    std::optional<std::string_view> local_updated;
    if (expected_local_updated_at) local_updated = *expected_local_updated_at;
    auto resolved =
        state.sync_manager()->resolve_conflict_if_unchanged(item_id, keep, detected, local_updated);
    if (!resolved) return std::unexpected(AppError::from(resolved.error()));
    return {};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> conflicts_command_rows() {
    using enum CommandKind;
    // Revealing requires expected_detected_at, while resolving accepts it as optional;
    // expected_local_updated_at is optional in both.
    static constexpr CommandRow kRows[] = {
        {"resolve_conflict", Sync, true,
         sync_command<&resolve_conflict, Inject<AppState>, Arg<"item_id", std::string>,
                      Arg<"keep", std::string>,
                      Arg<"expected_detected_at", std::optional<std::string>>,
                      Arg<"expected_local_updated_at", std::optional<std::string>>>},
        {"reveal_conflict_fields", Sync, true,
         sync_command<&reveal_conflict_fields, Inject<AppState>, Arg<"item_id", std::string>,
                      Arg<"expected_detected_at", std::string>,
                      Arg<"expected_local_updated_at", std::optional<std::string>>>},
        {"get_conflicts", Sync, true, sync_command<&get_conflicts, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
