#include "desktop/commands/encrypted_import.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/uuid.hpp"
#include "core/export/encrypted_export.hpp"
#include "core/import/import_result.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {
namespace {

constexpr std::size_t kBytesPerMiB = 1024 * 1024;

// Every count 0 but the ones an encrypted import has: it brings no folders, skips
// nothing and matches nothing.
ImportReportDto items_report(std::uint64_t importable, std::uint64_t imported) {
    ImportReportDto report;
    report.importable = importable;
    report.imported = imported;
    report.new_items = importable;
    return report;
}

// The file's items as the verified backup will read them: a history entry that does not
// read as an item would stop every later backup, so it is left out, and the report says
// which item lost how many.
void drop_unreadable_history(std::vector<vault::VaultItem>& items, ImportReportDto& report) {
    for (vault::VaultItem& item : items) {
        const std::size_t dropped = core::session::drop_unreadable_history(item);
        if (dropped == 0) continue;
        report.warnings += 1;
        if (report.warning_examples.size() < core::import::kImportExamples) {
            // Appended piece by piece: GCC 12 at -O3 takes `"..." + std::string(...)` for an
            // overlapping copy, and the Release build stops on -Werror=restrict.
            std::string example = "\"";
            example += item.name.view();
            example += "\": ";
            example += std::to_string(dropped);
            example += dropped == 1 ? " earlier version could not be read and was left out"
                                    : " earlier versions could not be read and were left out";
            report.warning_examples.push_back(std::move(example));
        }
    }
}

}  // namespace

AppResult<std::vector<vault::VaultItem>> decrypt_import_items(std::string_view data,
                                                              std::string_view password) {
    if (data.empty()) return std::unexpected(AppError::invalid_input("Import file is empty"));
    if (data.size() > kMaxImportContentBytes) {
        return std::unexpected(AppError::invalid_input(
            "Encrypted import exceeds the " +
            std::to_string(kMaxImportContentBytes / kBytesPerMiB) + " MiB limit"));
    }
    if (password.empty()) {
        return std::unexpected(AppError::invalid_input("Export password is required"));
    }
    auto items = core::exports::import_encrypted_checked(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), password);
    if (!items) {
        if (items.error().kind == core::exports::EncryptedImportErrorKind::DecryptionFailed) {
            return std::unexpected(AppError::wrong_password("Incorrect export password"));
        }
        return std::unexpected(AppError::invalid_input(items.error().message()));
    }
    if (items->size() > core::import::kMaxImportItems) {
        return std::unexpected(
            AppError::invalid_input("Import contains more than " +
                                    std::to_string(core::import::kMaxImportItems) + " items"));
    }
    return std::move(*items);
}

boost::asio::awaitable<AppResult<ImportReportDto>> preview_encrypted_import(
    std::string data, common::SecretString export_password) {
    auto work = [&]() -> AppResult<ImportReportDto> {
        auto items = decrypt_import_items(data, export_password.view());
        if (!items) return std::unexpected(std::move(items.error()));
        ImportReportDto report = items_report(items->size(), 0);
        drop_unreadable_history(*items, report);
        return report;
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<ImportReportDto>> import_encrypted_copy(
    AppState& state, std::string data, common::SecretString export_password) {
    const std::shared_ptr<core::session::SessionHandle> session = state.session();
    auto work = [&]() -> AppResult<ImportReportDto> {
        auto items = decrypt_import_items(data, export_password.view());
        if (!items) return std::unexpected(std::move(items.error()));
        if (items->empty()) {
            return std::unexpected(AppError::invalid_input("No importable items found"));
        }
        ImportReportDto report = items_report(items->size(), 0);
        drop_unreadable_history(*items, report);
        // Copies, never merged with what the vault holds: the file's ids and folders
        // belong to the vault it came from.
        for (vault::VaultItem& item : *items) {
            item.id = common::Uuid::new_v4();
            item.folder_id.reset();
        }
        // One transaction: a failure part-way writes nothing.
        auto written = session->batch_save_copies(*items);
        if (!written) return std::unexpected(AppError::internal(written.error().message()));
        report.imported = *written;
        return report;
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> encrypted_import_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"preview_encrypted_import", Async, false,
         async_command<&preview_encrypted_import, Arg<"data", std::string>,
                       Arg<"export_password", common::SecretString>>},
        {"import_encrypted_copy", Async, true,
         async_command<&import_encrypted_copy, Inject<AppState>, Arg<"data", std::string>,
                       Arg<"export_password", common::SecretString>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
