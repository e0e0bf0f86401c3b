// The 1PUX import commands: a preview and four commits of a 1Password export archive,
// sent as the raw request body. Unlike the text imports they match the archive's
// folders and items against the vault by the stable ids the archive gives them, so
// that an archive imported again adds only what is new.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "core/import/import_result.hpp"
#include "desktop/commands/import.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/invocation.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// A copy of the raw request body, possibly empty; a JSON body is refused.
AppResult<common::SecretBytes> raw_import_body(const Body& body);
// The archive read, then held to the limits of one import. Blocking.
AppResult<core::import::ImportResult> parse_1password_pux(std::span<const std::uint8_t> archive,
                                                          const common::Clock& clock);

// Matches the archive against the vault and writes nothing; records no activity.
boost::asio::awaitable<AppResult<ImportReportDto>> preview_onepassword_pux(AppState& state,
                                                                           const Body& body);
// Writes the archive in one transaction: what is new, and with `restore_deleted` the
// trashed items and folders it matches; with `align_hierarchy` matched items move into
// the archive's folder, keeping their content.
boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux_inner(
    AppState& state, const Body& body, bool restore_deleted, bool align_hierarchy);

boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux(AppState& state,
                                                                          const Body& body);
boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux_restoring_deleted(
    AppState& state, const Body& body);
boost::asio::awaitable<AppResult<ImportReportDto>> commit_onepassword_pux_aligning_hierarchy(
    AppState& state, const Body& body);
boost::asio::awaitable<AppResult<ImportReportDto>>
commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy(AppState& state, const Body& body);

// This family's rows of the command table.
std::span<const CommandRow> onepassword_pux_command_rows();

}  // namespace corvane::desktop::commands
