/*
 * Joins the rows of the command families into one table and checks it the first time it is
 * requested. Each family supplies its rows through a function listed here, and the joined copy
 * lives for the rest of the process. A wrong total or a repeated name stops the program, so a
 * caller that gets a table can rely on its names being unique.
 */
#include "desktop/commands/command_rows.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "desktop/commands/account.hpp"
#include "desktop/commands/account_passkeys.hpp"
#include "desktop/commands/app_status.hpp"
#include "desktop/commands/attachments.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/backups.hpp"
#include "desktop/commands/clipboard.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/conflicts.hpp"
#include "desktop/commands/diagnostics.hpp"
#include "desktop/commands/email_verification.hpp"
#include "desktop/commands/emergency.hpp"
#include "desktop/commands/emergency_kit.hpp"
#include "desktop/commands/encrypted_import.hpp"
#include "desktop/commands/export.hpp"
#include "desktop/commands/extension.hpp"
#include "desktop/commands/favicon.hpp"
#include "desktop/commands/folders.hpp"
#include "desktop/commands/health.hpp"
#include "desktop/commands/import.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/commands/lifecycle.hpp"
#include "desktop/commands/master_password_change.hpp"
#include "desktop/commands/native.hpp"
#include "desktop/commands/onepassword_pux.hpp"
#include "desktop/commands/password.hpp"
#include "desktop/commands/password_reset.hpp"
#include "desktop/commands/recovery.hpp"
#include "desktop/commands/recovery_setup.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/commands/shares.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/commands/totp.hpp"
#include "desktop/commands/trash.hpp"
#include "desktop/commands/two_factor.hpp"
#include "desktop/commands/update.hpp"
#include "desktop/commands/windows.hpp"

namespace corvane::desktop::commands {

namespace {

// Every command the interface can invoke; a changed count means a row was lost or
// added without its place in the interface's command map.
constexpr std::size_t kCommandCount = 158;

using FamilyRows = std::span<const CommandRow> (*)();

// A family's commands enter the table only through its entry here; including its header is not
// enough. The order of entries sets the order of rows in the table, and uniqueness of names is
// checked across families, not just within one.
constexpr FamilyRows kFamilies[] = {
    &app_status_command_rows,
    &update_command_rows,
    &windows_command_rows,
    &lifecycle_command_rows,
    &native_command_rows,
    &sync_command_rows,
    &cloud_login_command_rows,
    &conflicts_command_rows,
    &auth_command_rows,
    &account_command_rows,
    &recovery_command_rows,
    &recovery_setup_command_rows,
    &password_reset_command_rows,
    &email_verification_command_rows,
    &settings_command_rows,
    &password_command_rows,
    &totp_command_rows,
    &favicon_command_rows,
    &health_command_rows,
    &diagnostics_command_rows,
    &items_command_rows,
    &folders_command_rows,
    &trash_command_rows,
    &clipboard_command_rows,
    &backups_command_rows,
    &export_command_rows,
    &encrypted_import_command_rows,
    &import_command_rows,
    &onepassword_pux_command_rows,
    &attachments_command_rows,
    &extension_command_rows,
    &two_factor_command_rows,
    &account_passkeys_command_rows,
    &master_password_change_command_rows,
    &emergency_kit_command_rows,
    &shares_command_rows,
    &emergency_command_rows,
};

// Builds the table by copying the rows, so the result does not depend on the families' arrays
// staying in one piece.
std::vector<CommandRow> join_rows() {
    std::vector<CommandRow> rows;
    rows.reserve(kCommandCount);
    for (FamilyRows family : kFamilies) {
        const std::span<const CommandRow> part = family();
        rows.insert(rows.end(), part.begin(), part.end());
    }
    // The set drops repeated names, so comparing its size with the row count reveals duplicates.
    std::set<std::string_view> names;
    for (const CommandRow& row : rows) names.insert(row.name);
    // If one name appears twice among 158 rows, the set holds 157 and the second test fails. If a
    // family of four is left out, only 154 rows arrive and the first test fails.
    if (rows.size() != kCommandCount || names.size() != rows.size()) {
        // The three numbers tell the cases apart: fewer names than rows means a duplicate, while a
        // row count that differs from the expected one means a lost or added row.
        std::fprintf(stderr, "command table: %zu rows, %zu names, %zu expected\n", rows.size(),
                     names.size(), kCommandCount);
        std::abort();
    }
    return rows;
}

}  // namespace

std::span<const CommandRow> command_rows() {
    // The table is built once, on the first call, even if several threads arrive together. The
    // vector is not changed afterwards, so spans handed out earlier stay valid.
    static const std::vector<CommandRow> rows = join_rows();
    return rows;
}

}  // namespace corvane::desktop::commands
