// A backup of the vault is only worth keeping if it opens again. Before the
// database file is copied, the session proves with its keys that every sealed
// thing in it reads back: the engine's integrity check, every item row (live and
// trashed) with every earlier state in its history, and every archived version
// with its checksum. The database mutex is held throughout, so the file copied is
// the one verified.
//
// Unlike a first-failure check, every row is looked at before refusing, so that
// the error can say how many items failed and the log which ones: the user can
// then act on all of them at once.
#include <string>
#include <unordered_set>

#include "common/log.hpp"
#include "core/session/item_rows.hpp"
#include "core/session/session_handle.hpp"
#include "storage/backup.hpp"

namespace corvane::core::session {
namespace {

// The items that failed, and the reason of the first failure.
class Failures {
public:
    void add(const common::Uuid& item, std::string reason) {
        common::log_warn("Verified backup refused: " + reason);
        if (first_.empty()) first_ = std::move(reason);
        items_.insert(item);
    }
    bool empty() const { return items_.empty(); }
    CoreError error() const {
        if (items_.size() == 1) return CoreError::other(first_);
        return CoreError::other(std::to_string(items_.size()) +
                                " items failed verification; backup was not created (each is "
                                "named in the log). First: " +
                                first_);
    }

private:
    std::string first_;
    std::unordered_set<common::Uuid> items_;
};

bool same_hex(std::string_view computed, std::string_view stored) {
    if (computed.size() != stored.size()) return false;
    for (std::size_t i = 0; i < computed.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(computed[i]) != lower(stored[i])) return false;
    }
    return true;
}

std::optional<std::span<const std::uint8_t>> key_of(
    const std::optional<std::vector<std::uint8_t>>& key) {
    if (!key) return std::nullopt;
    return std::span<const std::uint8_t>(*key);
}

}  // namespace

CoreResult<VerifiedBackupCounts> SessionHandle::create_verified_database_backup(
    const std::filesystem::path& destination) {
    detail::DbLockGuard guard(*this);
    if (!db_) return std::unexpected(CoreError::not_unlocked());
    const auto sound = db_->integrity_check();
    if (!sound) return std::unexpected(CoreError(sound.error()));
    if (!*sound) {
        return std::unexpected(
            CoreError::other("database integrity check failed; backup was not created"));
    }

    VerifiedBackupCounts counts;
    Failures failures;
    {
        auto rows = db_->list_all_items();
        if (!rows) return std::unexpected(CoreError(rows.error()));
        for (const storage::VaultItemRecord& row : *rows) {
            ++(row.deleted ? counts.deleted_item_count : counts.item_count);
            const std::string id = row.id.to_string();
            const auto plaintext = decrypt_item_payload(key_of(row.enc_item_key), row.data);
            if (!plaintext) {
                // Without key material nothing opens: the session, not the file, is at fault.
                if (plaintext.error().kind() == CoreError::Kind::NotUnlocked) {
                    return std::unexpected(plaintext.error());
                }
                failures.add(row.id, "item " + id + " is unreadable; backup was not created: " +
                                         plaintext.error().message());
                continue;
            }
            const auto item = vault::deserialize(plaintext->span());
            if (!item) {
                failures.add(row.id, "item " + id + " is unreadable; backup was not created: " +
                                         item_parse_message(item.error()));
                continue;
            }
            for (std::size_t n = 0; n < item->history.size(); ++n) {
                if (auto entry = read_history_entry(item->history[n]); !entry) {
                    failures.add(row.id,
                                 "item " + id + " history version " + std::to_string(n + 1) +
                                     " is unreadable; backup was not created: " + entry.error());
                    break;
                }
            }
        }
    }
    {
        auto versions = db_->list_all_item_versions();
        if (!versions) return std::unexpected(CoreError(versions.error()));
        for (const storage::ItemVersionRecord& version : *versions) {
            ++counts.independent_version_count;
            const std::string id = version.item_id.to_string();
            // Checked before anything is decrypted: altered bytes are refused as such.
            if (!same_hex(storage::sha256_hex(version.data), version.checksum_sha256)) {
                failures.add(version.item_id,
                             "item " + id +
                                 " independent history checksum mismatch; backup was "
                                 "not created");
                continue;
            }
            const auto plaintext = decrypt_item_payload(key_of(version.enc_item_key), version.data);
            if (!plaintext) {
                if (plaintext.error().kind() == CoreError::Kind::NotUnlocked) {
                    return std::unexpected(plaintext.error());
                }
                failures.add(version.item_id,
                             "item " + id +
                                 " independent history is unreadable; backup was not "
                                 "created: " +
                                 plaintext.error().message());
                continue;
            }
            if (const auto item = vault::deserialize(plaintext->span()); !item) {
                failures.add(version.item_id,
                             "item " + id +
                                 " independent history JSON is unreadable; backup was not "
                                 "created: " +
                                 item_parse_message(item.error()));
            }
        }
    }
    if (!failures.empty()) return std::unexpected(failures.error());

    const auto folders = db_->list_folders();
    if (!folders) return std::unexpected(CoreError(folders.error()));
    counts.folder_count = folders->size();
    if (auto copied = db_->backup_to(destination); !copied) {
        return std::unexpected(CoreError(copied.error()));
    }
    return counts;
}

CoreResult<void> SessionHandle::prepare_for_database_restore(
    const std::function<std::expected<void, std::string>(storage::Database&)>& step) {
    vault::SearchIndex old;
    {
        detail::DbLockGuard guard(*this);
        if (!db_) return std::unexpected(CoreError::not_unlocked());
        if (auto done = step(*db_); !done) return std::unexpected(CoreError::other(done.error()));
        old = clear_locked();
        common::log_info("Prepared session for database restore");
    }
    // `old` is wiped here, once the mutex is released.
    return {};
}

}  // namespace corvane::core::session
