/*
 * Imports a 1Password export archive in two stages that share one path: the raw body is copied,
 * parsed and held to the import limits, then handed to the session. The preview asks the session
 * how the archive compares with the vault, while the four commits differ in two flags and meet in
 * one inner coroutine that writes. Parsing and session work run in a closure on the blocking pool,
 * and each stage turns the session's counts into the same report type.
 */
#include "desktop/commands/onepassword_pux.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <memory>
#include <utility>

#include "core/import/onepassword_pux.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {
namespace {

namespace pux = core::import::onepassword_pux;

}  // namespace

AppResult<common::SecretBytes> raw_import_body(const Body& body) {
    // The kind is tested before the bytes are used, so a request of another kind gets a clear
    // message instead of being parsed as an empty or foreign archive.
    if (body.kind != Body::Kind::Raw)
        return std::unexpected(
            AppError::invalid_input("1PUX import requires a raw binary request body"));
    return body.bytes;
}

AppResult<core::import::ImportResult> parse_1password_pux(std::span<const std::uint8_t> archive,
                                                          const common::Clock& clock) {
    core::import::ImportResult result = pux::import_1password_pux(archive, clock);
    // The limit itself is allowed: exactly kMaxImportItems items pass, and one more refuses the
    // whole import instead of cutting it short.
    if (result.items.size() > core::import::kMaxImportItems) {
        return std::unexpected(
            AppError::invalid_input("Import contains more than " +
                                    std::to_string(core::import::kMaxImportItems) + " items"));
    }
    if (result.folders.size() > pux::kMaxImportCollections) {
        return std::unexpected(AppError::invalid_input("Import contains more than " +
                                                       std::to_string(pux::kMaxImportCollections) +
                                                       " collections"));
    }
    // A refused archive: its one text is the answer.
    if (result.items.empty() && result.folders.empty() && !result.errors.empty())
        return std::unexpected(AppError::invalid_input(result.errors.front()));
    // An archive that was read in part also gets here, with its errors beside the items or folders
    // that were found. So does one with no content and no errors, which the preview accepts and
    // the commit refuses.
    return result;
}

boost::asio::awaitable<AppResult<ImportReportDto>> preview_onepassword_pux(AppState& state,
                                                                           const Body& body) {
    auto archive = raw_import_body(body);
    if (!archive) co_return std::unexpected(std::move(archive.error()));
    // The closure owns the archive and captures the session instead of the state or the body, so
    // the work on the pool does not refer back to the request.
    auto work = [session = state.session(),
                 archive = std::move(*archive)]() -> AppResult<ImportReportDto> {
        // Parsing blocks, which is why it happens inside the closure and not before the switch to
        // the pool.
        auto parsed = parse_1password_pux(archive, *session->clock());
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        auto preview = session->preview_import(parsed->folders, parsed->items);
        // The archive has already been accepted at this point, so a failure of the session is
        // reported as an internal error and not as bad input.
        if (!preview) return std::unexpected(internal_error(preview.error()));
        // The report starts from the parsed file, and the fields set below add how that content
        // compares with the vault.
        ImportReportDto report = file_report(*parsed);
        core::import::add_preview_contents(report, *parsed);
        report.new_items = preview->new_items;
        report.existing_items = preview->existing_items;
        report.deleted_items = preview->deleted_items;
        report.hierarchy_mismatches = preview->hierarchy_mismatches;
        report.new_collections = preview->new_collections;
        report.existing_collections = preview->existing_collections;
        report.deleted_collections = preview->deleted_collections;
        return report;
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux_inner(
    AppState& state, const Body& body, bool restore_deleted, bool align_hierarchy) {
    // The activity was recorded by the command's row, before this check.
    auto archive = raw_import_body(body);
    if (!archive) co_return std::unexpected(std::move(archive.error()));
    auto work = [session = state.session(), archive = std::move(*archive), restore_deleted,
                 align_hierarchy]() -> AppResult<ImportReportDto> {
        auto parsed = parse_1password_pux(archive, *session->clock());
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // Tested before the session is called, so an archive with nothing to import never starts a
        // write.
        if (parsed->items.empty() && parsed->folders.empty()) {
            return std::unexpected(
                AppError::invalid_input("No importable items or collections found"));
        }
        // Matching and writing happen in this one call, so the counts below describe this commit
        // and not an earlier preview, which may be out of date by now.
        auto outcome = session->batch_import_with_options_and_alignment(
            parsed->folders, parsed->items, restore_deleted, align_hierarchy);
        if (!outcome) return std::unexpected(internal_error(outcome.error()));
        ImportReportDto report = file_report(*parsed);
        // The totals add new and restored entries: 3 new and 2 restored folders give 5 collections
        // created, and 10 new and 4 restored items give 14 imported. Existing and realigned items
        // are reported in their own fields and do not raise the total.
        report.collections_created = outcome->new_collections + outcome->restored_collections;
        report.imported = outcome->new_items + outcome->restored_items;
        report.new_items = outcome->new_items;
        report.existing_items = outcome->existing_items;
        report.deleted_items = outcome->deleted_items;
        report.restored_items = outcome->restored_items;
        report.realigned_items = outcome->realigned_items;
        report.new_collections = outcome->new_collections;
        report.existing_collections = outcome->existing_collections;
        report.deleted_collections = outcome->deleted_collections;
        report.restored_collections = outcome->restored_collections;
        return report;
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

// Not a coroutine itself: it hands back the inner awaitable. The state and the body are passed by
// reference, so both must still exist when that awaitable runs.
boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux(AppState& state,
                                                                          const Body& body) {
    return commit_onepassword_pux_inner(state, body, false, false);
}

boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux_restoring_deleted(
    AppState& state, const Body& body) {
    return commit_onepassword_pux_inner(state, body, true, false);
}

boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux_aligning_hierarchy(
    AppState& state, const Body& body) {
    return commit_onepassword_pux_inner(state, body, false, true);
}

// The request body is the archive itself and carries no named arguments, so each combination of
// the two flags has its own command name.
boost::asio::awaitable<AppResult<ImportReportDto>>
commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy(AppState& state, const Body& body) {
    return commit_onepassword_pux_inner(state, body, true, true);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> onepassword_pux_command_rows() {
    using enum CommandKind;
    // The third column marks a command as user activity: true for the commits, false for the
    // preview. It takes effect before the handler, so a commit refused for its body still counts.
    static constexpr CommandRow kRows[] = {
        {"preview_onepassword_pux", Async, false,
         async_command<&preview_onepassword_pux, Inject<AppState>, RequestBody>},
        {"commit_onepassword_pux", Async, true,
         async_command<&commit_onepassword_pux, Inject<AppState>, RequestBody>},
        {"commit_onepassword_pux_restoring_deleted", Async, true,
         async_command<&commit_onepassword_pux_restoring_deleted, Inject<AppState>, RequestBody>},
        {"commit_onepassword_pux_aligning_hierarchy", Async, true,
         async_command<&commit_onepassword_pux_aligning_hierarchy, Inject<AppState>, RequestBody>},
        {"commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy", Async, true,
         async_command<&commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy,
                       Inject<AppState>, RequestBody>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
