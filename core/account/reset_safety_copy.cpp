#include "core/account/reset_safety_copy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "core/account/account_store.hpp"

namespace corvane::core::account {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCopyPrefix = "pre-reset-";
// A copy being made; one left by a kill is removed by the next reset.
constexpr std::string_view kUnfinishedPrefix = ".unfinished-";
constexpr std::array<std::string_view, 4> kDatabaseSuffixes = {"", "-wal", "-shm", "-journal"};

// "pre-reset-20261215T124500Z": names sort in the order the copies were made.
std::string copy_name(common::Timestamp now) {
    const std::string text = common::format_rfc3339_z(common::Timestamp{now.seconds, 0});
    std::string compact;
    for (const char c : text) {
        if (c != '-' && c != ':') compact.push_back(c);
    }
    return std::string(kCopyPrefix) + compact;
}

// `made` is the copy this reset just made, which is always kept: its name need not sort
// last, since the clock may stand behind the earlier copies' or a pruned name comes back
// within the same second, and it holds the only copy of the account it replaces.
void prune_old_copies(const fs::path& root, const fs::path& made) {
    std::vector<fs::path> copies;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        if (entry.path() != made && entry.is_directory(error) &&
            entry.path().filename().string().starts_with(kCopyPrefix))
            copies.push_back(entry.path());
    }
    if (copies.size() < kKeptResetCopies) return;
    std::ranges::sort(copies);
    for (std::size_t i = 0; i + kKeptResetCopies - 1 < copies.size(); ++i) {
        fs::remove_all(copies[i], error);
        if (error) {
            common::log_warn("Remove old reset copy failed: " + error.message());
        } else {
            common::log_info("Removed old reset copy " + copies[i].filename().string());
        }
    }
}

void remove_unfinished_copies(const fs::path& root) {
    std::error_code error;
    std::vector<fs::path> unfinished;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        if (entry.path().filename().string().starts_with(kUnfinishedPrefix))
            unfinished.push_back(entry.path());
    }
    for (const auto& folder : unfinished) {
        fs::remove_all(folder, error);
        if (!error) common::log_info("Removed an unfinished reset copy");
    }
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> move_old_account_aside(
    const fs::path& data_dir, common::Timestamp now, const std::function<void()>& between_steps) {
    const auto step = [&] {
        if (between_steps) between_steps();
    };
    const AppPaths paths(data_dir);
    std::vector<fs::path> present;
    std::error_code error;
    for (const std::string_view suffix : kDatabaseSuffixes) {
        fs::path file = paths.db_path();
        file += std::string(suffix);
        if (fs::exists(fs::symlink_status(file, error))) present.push_back(std::move(file));
    }
    if (fs::exists(fs::symlink_status(paths.account_path(), error)))
        present.push_back(paths.account_path());

    const fs::path root = data_dir / kResetBackupsFolder;
    remove_unfinished_copies(root);
    if (present.empty()) return std::nullopt;

    if (auto made = ensure_data_dir(root); !made)
        return std::unexpected("Create reset copy folder: " + made.error());
    fs::path target = root / copy_name(now);
    for (int n = 2; fs::exists(fs::symlink_status(target, error)); ++n)
        target = root / (copy_name(now) + "-" + std::to_string(n));
    // Filled under a name no reader takes for a copy; the folder's rename to its own name
    // is the one step that makes the copy, so a kill leaves either no copy or a whole one.
    const fs::path staging = root / (std::string(kUnfinishedPrefix) + target.filename().string());
    const auto give_up = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected("Move old vault aside: " + reason);
    };
    if (auto made = ensure_data_dir(staging); !made)
        return std::unexpected("Create reset copy folder: " + made.error());
    step();

    // Links, not moves: until the copy is whole, the account stays whole where it was.
    for (const auto& file : present) {
        fs::create_hard_link(file, staging / file.filename(), error);
        if (error) return give_up(error.message());
        step();
    }
    // The flushes make the links and the rename survive a power cut, not only a kill. A
    // copy that may not survive one is no reason to remove the account's own names.
    if (auto flushed = common::sync_folder(staging); !flushed)
        return give_up(flushed.error().message);
    fs::rename(staging, target, error);
    if (error) return give_up(error.message());
    if (auto flushed = common::sync_folder(root); !flushed)
        return std::unexpected("Move old vault aside: " + flushed.error().message);
    step();

    // The copy is whole: the account's own names go.
    for (const auto& file : present) {
        fs::remove(file, error);
        if (error) common::log_warn("Remove moved vault file failed: " + error.message());
        step();
    }
    // The copy is whole and durable by now, but a folder that cannot be flushed may bring
    // the old names back after a power cut: no new account is written over that.
    if (auto flushed = common::sync_folder(data_dir); !flushed)
        return std::unexpected("Move old vault aside (the old vault is kept at " + target.string() +
                               "): " + flushed.error().message);
    common::log_info("Old vault kept at " + target.string());
    prune_old_copies(root, target);
    return target;
}

}  // namespace corvane::core::account
