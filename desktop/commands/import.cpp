/*
 * Parses exported text on the blocking pool and either reports what it holds or writes it to the
 * vault and reports the outcome. Preview and commit take the same arguments and share core's
 * parser, but nothing passes between them: the commit depends on no earlier preview. Reading CSV
 * headers is a separate synchronous step that needs just the text.
 */
#include "desktop/commands/import.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <utility>

#include "core/import/csv_reader.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {

boost::asio::awaitable<AppResult<ImportReportDto>> preview_import_data(
    AppState& state, ImportSourceDto source, common::SecretString content,
    std::optional<core::import::CsvFieldMapping> mapping) {
    // Captures by reference: source, content and mapping are by-value parameters, kept in the
    // coroutine frame while it waits for the pool.
    auto work = [&]() -> AppResult<ImportReportDto> {
        auto parsed =
            from_core(core::import::parse_import(source, content.view(), mapping, *state.clock()));
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        return core::import::preview_report(*parsed);
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<ImportReportDto>> commit_import_data(
    AppState& state, ImportSourceDto source, common::SecretString content,
    std::optional<core::import::CsvFieldMapping> mapping) {
    // Held in the frame for the whole commit, since the work below uses the session by reference
    // for both its clock and the write.
    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    auto work = [&]() -> AppResult<ImportReportDto> {
        // Parsed again rather than taken from a preview: the text is what is written.
        auto parsed = from_core(
            core::import::parse_import(source, content.view(), mapping, *session->clock()));
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // Refused before the write, so an export that holds folders but no items creates no
        // folders either.
        if (parsed->items.empty()) {
            return std::unexpected(AppError::invalid_input("No importable items found"));
        }
        // One transaction: a failure part-way writes nothing.
        auto outcome = session->batch_import_with_options_and_alignment(
            parsed->folders, parsed->items, false, false);
        if (!outcome) return std::unexpected(AppError::internal(outcome.error().message()));
        // Built from both the parse and the write, so it needs the parsed data after the batch;
        // that is why the batch is not given it by move.
        return core::import::commit_report(*parsed, *outcome);
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

AppResult<std::vector<std::string>> csv_headers(common::SecretString content) {
    // The parser's error is itself the message text, and becomes an invalid_input error.
    auto headers = core::import::parse_csv_headers(content.view());
    if (!headers) return std::unexpected(AppError::invalid_input(std::move(headers.error())));
    return std::move(*headers);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> import_command_rows() {
    using enum CommandKind;
    // csv_headers has no injected state, as it works from the content alone. Preview and commit
    // list the same arguments, so one request body fits both.
    static constexpr CommandRow kRows[] = {
        {"csv_headers", Sync, false,
         sync_command<&csv_headers, Arg<"content", common::SecretString>>},
        {"preview_import_data", Async, false,
         async_command<&preview_import_data, Inject<AppState>, Arg<"source", ImportSourceDto>,
                       Arg<"content", common::SecretString>,
                       Arg<"mapping", std::optional<core::import::CsvFieldMapping>>>},
        {"commit_import_data", Async, true,
         async_command<&commit_import_data, Inject<AppState>, Arg<"source", ImportSourceDto>,
                       Arg<"content", common::SecretString>,
                       Arg<"mapping", std::optional<core::import::CsvFieldMapping>>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
