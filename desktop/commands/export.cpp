/*
 * Writes the session's export items to a file in two layers. Plain blocking functions take a
 * session and do the whole job; the coroutines hold the session, run those functions on the
 * blocking pool and pass their result on. Both formats are built fully in memory before the writer
 * sees them, and the encrypted one is also opened again first.
 */
#include "desktop/commands/export.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <utility>
#include <vector>

#include "core/export/csv_export.hpp"
#include "core/export/encrypted_export.hpp"
#include "desktop/commands/data.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop::commands {

// A failure to read the items becomes an internal error, while the writer's own error is passed on
// as it is. An empty list is not refused: the file is still written and `item_count` is 0.
AppResult<ExportFileResultDto> write_csv_export(core::session::SessionHandle& session,
                                                std::string_view path) {
    auto items = session.get_export_items();
    if (!items) return std::unexpected(AppError::internal(items.error().message()));
    // This text holds the items in clear, hence a SecretString and not a plain string.
    const common::SecretString csv = core::exports::export_csv(*items);
    auto written = write_private_file(path, csv.bytes());
    if (!written) return std::unexpected(std::move(written.error()));
    return ExportFileResultDto{
        .path = std::string(path), .bytes_written = *written, .item_count = items->size()};
}

// Does not check the password's length; that rule is kept by `export_encrypted_file`, so any other
// caller has to apply it first.
AppResult<ExportFileResultDto> write_encrypted_export(core::session::SessionHandle& session,
                                                      std::string_view path,
                                                      std::string_view password) {
    auto items = session.get_export_items();
    if (!items) return std::unexpected(AppError::internal(items.error().message()));
    auto file = core::exports::export_encrypted(*items, password);
    if (!file) return std::unexpected(AppError::internal(std::move(file.error())));
    // Proof that the file opens with the password the user will type, before a byte of
    // it reaches the disk.
    const auto read_back = core::exports::import_encrypted_checked(
        std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size()), password);
    // Whatever the reader objects to is reported as internal: both steps used the same password,
    // so the user's input is not the cause.
    if (!read_back) {
        return std::unexpected(
            AppError::internal("Export verification failed: " + read_back.error().message()));
    }
    // Compares the counts alone: with 40 items exported and 39 read back, the command ends here
    // and the destination keeps what it held.
    if (read_back->size() != items->size()) {
        return std::unexpected(AppError::internal("Export verification item count mismatch"));
    }
    // These are the same bytes that were just read back; nothing changes `file` in between.
    auto written = write_private_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size()));
    if (!written) return std::unexpected(std::move(written.error()));
    return ExportFileResultDto{
        .path = std::string(path), .bytes_written = *written, .item_count = items->size()};
}

boost::asio::awaitable<AppResult<ExportFileResultDto>> export_csv_file(AppState& state,
                                                                       std::string path) {
    // A shared pointer of its own keeps the session object alive for as long as the coroutine
    // waits on the pool.
    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    auto work = [&]() { return write_csv_export(*session, path); };
    // Moving `work` moves only references; `session` and `path` stay in this frame until the pool
    // has finished.
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<ExportFileResultDto>> export_encrypted_file(
    AppState& state, std::string path, common::SecretString export_password) {
    // Eleven four-byte characters make 44 bytes and are still refused, while twelve ASCII letters
    // pass with 12 bytes.
    if (vault::count_code_points(export_password.view()) < kMinExportPasswordChars) {
        co_return std::unexpected(AppError::invalid_input("Export password must be at least " +
                                                          std::to_string(kMinExportPasswordChars) +
                                                          " characters"));
    }
    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    // The view is taken on the pool thread and points into the SecretString in this frame, so the
    // password is not copied into the lambda.
    auto work = [&]() { return write_encrypted_export(*session, path, export_password.view()); };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> export_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"export_encrypted_file", Async, true,
         async_command<&export_encrypted_file, Inject<AppState>, Arg<"path", std::string>,
                       Arg<"export_password", common::SecretString>>},
        {"export_csv_file", Async, true,
         async_command<&export_csv_file, Inject<AppState>, Arg<"path", std::string>>},
    };
    // Evaluated at compile time, which needs the rows to be constexpr: a mismatch stops the build
    // instead of failing at a call.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<ExportFileResultDto>) {
    namespace j = common::json;
    using R = ExportFileResultDto;
    return j::record<R>("ExportFileResultDto", j::required("path", &R::path),
                        j::required("bytes_written", &R::bytes_written),
                        j::required("item_count", &R::item_count));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ExportFileResultDto);
