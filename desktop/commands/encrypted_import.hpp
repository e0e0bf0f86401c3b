// The import of an encrypted export file: a preview that only opens it and counts its
// items, and an import that saves each item as a new copy, with a fresh id and no folder,
// beside whatever the vault holds. Both answer the report of the other imports.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "desktop/commands/import.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::commands {

// The file's items, in its order: the size and password checks, which run before any
// key derivation, then the reader, then the item limit. Blocking.
AppResult<std::vector<vault::VaultItem>> decrypt_import_items(std::string_view data,
                                                              std::string_view password);

// Looks neither at the session nor at the vault.
boost::asio::awaitable<AppResult<ImportReportDto>> preview_encrypted_import(
    std::string data, common::SecretString export_password);
boost::asio::awaitable<AppResult<ImportReportDto>> import_encrypted_copy(
    AppState& state, std::string data, common::SecretString export_password);

// This family's rows of the command table.
std::span<const CommandRow> encrypted_import_command_rows();

}  // namespace corvane::desktop::commands
