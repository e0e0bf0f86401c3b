// The copy of the old account that a password reset keeps. A reset replaces the vault by
// an empty one under new keys; the old vault may hold changes that never reached the
// cloud, so its files are moved aside instead of deleted: "vault.db" with its "-wal",
// "-shm" and "-journal" companions and "account.json" go into
// "<data folder>/reset-backups/pre-reset-<UTC time>/". The old vault still opens with the
// old master password and Secret Key. The copies of the three latest resets are kept;
// older ones are removed when a new one is made.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/time.hpp"

namespace corvane::core::account {

inline constexpr const char* kResetBackupsFolder = "reset-backups";
inline constexpr std::size_t kKeptResetCopies = 3;

// Moves the old account's files into a new private folder and gives that folder; none
// when there was nothing to keep. The files are linked into a folder of a passing name,
// which is renamed to the copy's name once it holds them all; only then do the account's
// own names go. So whenever the process is stopped, the old account is whole where it was
// or in its copy (or both), never half moved. `between_steps` runs after each step (tests
// stop there). A folder flush that fails before the account's names go fails the move
// and leaves them in place; one that fails after they went fails it too, with the copy
// kept.
std::expected<std::optional<std::filesystem::path>, std::string> move_old_account_aside(
    const std::filesystem::path& data_dir, common::Timestamp now,
    const std::function<void()>& between_steps = {});

}  // namespace corvane::core::account
