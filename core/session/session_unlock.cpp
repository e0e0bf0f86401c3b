// Unlocking a session: every live row opened with its item key, unreadable rows set
// aside (logged, left out of the index, never deleted), the index built, and the
// key installed together with the index; and the sealing of item plaintext.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "core/session/perf_log.hpp"
#include "core/session/session_handle.hpp"

namespace corvane::core::session {
namespace {

using Clock = std::chrono::steady_clock;

struct RowOutcome {
    std::optional<vault::VaultItem> item;
    bool skipped = false;   // a row in the trash
    bool decoding = false;  // the failure is in the JSON, not in the sealing
    std::string message;
};

CoreResult<common::SecretBytes> open_sealed_row(const V1KeyMaterial* material,
                                                const std::optional<std::vector<std::uint8_t>>& key,
                                                std::span<const std::uint8_t> data) {
    if (!key) return std::unexpected(CoreError::decryption());
    if (!material) return std::unexpected(CoreError::not_unlocked());
    const auto item_key = crypto::ItemKey::unwrap_from(material->vault_key.bytes(), *key);
    if (!item_key) return std::unexpected(CoreError(item_key.error()));
    auto plaintext = item_key->decrypt(data);
    if (!plaintext) return std::unexpected(CoreError(plaintext.error()));
    return std::move(*plaintext);
}

// The reader never quotes string content, except the name in "unknown variant
// `<name>`", which in a damaged or foreign row could be any text of the item.
std::string parse_message(const common::json::Error& error) {
    std::string message = error.to_string();
    constexpr std::string_view kUnknown = "unknown variant `";
    if (message.starts_with(kUnknown)) {
        const auto end = message.find("`, expected", kUnknown.size());
        if (end != std::string::npos) {
            message.erase(kUnknown.size() - 2, end + 1 - (kUnknown.size() - 2));
        }
    }
    return message;
}

RowOutcome open_row(const storage::VaultItemRecord& row, const V1KeyMaterial* material) {
    RowOutcome outcome;
    if (row.deleted) {
        outcome.skipped = true;
        return outcome;
    }
    const auto plaintext = open_sealed_row(material, row.enc_item_key, row.data);
    if (!plaintext) {
        outcome.message = plaintext.error().message();
        return outcome;
    }
    auto item = vault::deserialize(plaintext->span());
    if (!item) {
        outcome.decoding = true;
        outcome.message = parse_message(item.error());
        return outcome;
    }
    // Sealed data copied from another row opens under that row's key too; shown
    // under this row's id it would impersonate another item.
    if (item->id != row.id) {
        outcome.message = "the sealed item belongs to another row";
        return outcome;
    }
    item->updated_at = row.updated_at;
    item->folder_id = row.folder_id;
    item->favorite = row.favorite;
    outcome.item = std::move(*item);
    return outcome;
}

// Opens the rows on several threads; the outcomes keep row order.
std::vector<RowOutcome> open_rows(std::span<const storage::VaultItemRecord> rows,
                                  const V1KeyMaterial* material) {
    std::vector<RowOutcome> outcomes(rows.size());
    constexpr std::size_t kChunk = 128;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            const std::size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
            if (begin >= rows.size()) return;
            const std::size_t end = std::min(rows.size(), begin + kChunk);
            for (std::size_t i = begin; i < end; ++i) outcomes[i] = open_row(rows[i], material);
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min({cores, std::size_t{8}, (rows.size() + kChunk - 1) / kChunk});
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
    helpers.clear();  // joins
    return outcomes;
}

struct Opened {
    std::vector<vault::VaultItem> items;
    std::vector<common::Uuid> unreadable;
};

}  // namespace

CoreResult<void> SessionHandle::unlock(std::string_view password,
                                       const crypto::SecretKey& secret_key, std::string_view email,
                                       std::span<const std::uint8_t> enc_symmetric_key) {
    const auto start = Clock::now();
    auto opened = crypto::UnlockedSession::unlock(password, secret_key, email, enc_symmetric_key);
    if (!opened) return std::unexpected(CoreError(opened.error()));
    common::log_info("[perf] Argon2id KDF + decrypt symmetric key: " + elapsed_since(start));
    return unlock_with_session(std::move(*opened));
}

CoreResult<void> SessionHandle::unlock_with_session(crypto::UnlockedSession opened) {
    const auto start = Clock::now();
    crypto::SymmetricKey key = opened.symmetric_key();
    {
        // The caller's copy goes now; only `key` remains, and it wipes itself.
        crypto::UnlockedSession dropped = std::move(opened);
    }
    std::uint64_t captured = 0;
    auto rows = list_rows(captured);
    if (!rows) return std::unexpected(std::move(rows.error()));
    common::log_info("[perf] DB list_items (" + std::to_string(rows->size()) +
                     " records): " + elapsed_since(start));

    const auto decrypt_start = Clock::now();
    const std::optional<V1KeyMaterial> material = get_v1_keys();
    std::vector<RowOutcome> outcomes = open_rows(*rows, material ? &*material : nullptr);
    Opened result;
    result.items.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        RowOutcome& outcome = outcomes[i];
        if (outcome.item) {
            result.items.push_back(std::move(*outcome.item));
            continue;
        }
        if (outcome.skipped) continue;
        const std::string id = (*rows)[i].id.to_string();
        common::log_warn(outcome.decoding
                             ? "Item " + id +
                                   " 反序列化失败（schema 不兼容?，已隔离）: " + outcome.message
                             : "Item " + id + " 解密失败（已隔离）: " + outcome.message);
        result.unreadable.push_back((*rows)[i].id);
    }
    outcomes.clear();
    rows->clear();
    if (!result.unreadable.empty()) {
        common::log_warn(std::to_string(result.unreadable.size()) +
                         " 个条目无法读取，已隔离（密文保留在 DB，未删除）");
    }
    common::log_info("[perf] Bulk decrypt " + std::to_string(result.items.size()) +
                     " items: " + elapsed_since(decrypt_start));
    reach(TestPoint::UnlockRowsDecrypted);

    const auto index_start = Clock::now();
    vault::SearchIndex index = vault::SearchIndex::build(result.items);
    {
        detail::DbLockGuard guard(*this);
        if (!db_ || generation_.load(std::memory_order_acquire) != captured) {
            return std::unexpected(CoreError::not_unlocked());  // index, items and key wipe
        }
        {
            std::unique_lock lock(index_mutex_);
            std::swap(index_, index);
            std::swap(quarantined_, result.unreadable);
        }
        common::log_info("[perf] Search index build: " + elapsed_since(index_start));
        {
            std::unique_lock lock(key_mutex_);
            symmetric_key_ = std::move(key);
        }
        generation_.fetch_add(1, std::memory_order_seq_cst);
        common::log_info("Unlocked with " + std::to_string(result.items.size()) + " items");
    }
    return {};
}

CoreResult<common::SecretBytes> SessionHandle::decrypt_item_payload(
    std::optional<std::span<const std::uint8_t>> enc_item_key,
    std::span<const std::uint8_t> data) const {
    if (!enc_item_key) return std::unexpected(CoreError::decryption());
    std::shared_lock lock(material_mutex_);
    if (!v1_keys_) return std::unexpected(CoreError::not_unlocked());
    const crypto::VaultKey vault_key = v1_keys_->vault_key;
    const auto item_key = crypto::ItemKey::unwrap_from(vault_key.bytes(), *enc_item_key);
    if (!item_key) return std::unexpected(CoreError(item_key.error()));
    auto plaintext = item_key->decrypt(data);
    if (!plaintext) return std::unexpected(CoreError(plaintext.error()));
    return std::move(*plaintext);
}

CoreResult<SealedItem> SessionHandle::encrypt_item_payload(
    std::optional<std::span<const std::uint8_t>> enc_item_key,
    std::span<const std::uint8_t> plaintext) const {
    if (!is_unlocked()) return std::unexpected(CoreError::not_unlocked());
    std::shared_lock lock(material_mutex_);
    if (!v1_keys_) return std::unexpected(CoreError::not_unlocked());
    const crypto::VaultKey vault_key = v1_keys_->vault_key;
    if (enc_item_key) {
        const auto item_key = crypto::ItemKey::unwrap_from(vault_key.bytes(), *enc_item_key);
        if (!item_key) return std::unexpected(CoreError(item_key.error()));
        auto sealed = item_key->encrypt(plaintext);
        if (!sealed) return std::unexpected(CoreError(sealed.error()));
        return SealedItem{.data = std::move(*sealed),
                          .enc_item_key = {enc_item_key->begin(), enc_item_key->end()}};
    }
    const auto item_key = crypto::ItemKey::generate();
    if (!item_key) return std::unexpected(CoreError(item_key.error()));
    auto wrapped = item_key->wrap(vault_key.bytes());
    if (!wrapped) return std::unexpected(CoreError(wrapped.error()));
    auto sealed = item_key->encrypt(plaintext);
    if (!sealed) return std::unexpected(CoreError(sealed.error()));
    return SealedItem{.data = std::move(*sealed), .enc_item_key = std::move(*wrapped)};
}

namespace {

// Rows opened for a read rather than an unlock: unreadable rows are skipped, or
// with `strict` the first one stops the read.
CoreResult<Opened> read_rows(std::span<const storage::VaultItemRecord> rows,
                             const std::optional<V1KeyMaterial>& material, bool strict) {
    std::vector<RowOutcome> outcomes = open_rows(rows, material ? &*material : nullptr);
    Opened result;
    result.items.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        RowOutcome& outcome = outcomes[i];
        if (outcome.item) {
            result.items.push_back(std::move(*outcome.item));
            continue;
        }
        if (outcome.skipped) continue;
        if (strict) {
            return std::unexpected(CoreError::other(
                outcome.decoding
                    ? "Operation stopped: an item could not be decoded. The vault was not modified."
                    : "Operation stopped: an item could not be decrypted. The vault was not "
                      "modified."));
        }
        const std::string id = rows[i].id.to_string();
        common::log_warn(outcome.decoding
                             ? "Item " + id +
                                   " 反序列化失败（已跳过，密文保留）: " + outcome.message
                             : "Item " + id + " 解密失败（已跳过）: " + outcome.message);
        result.unreadable.push_back(rows[i].id);
    }
    return result;
}

}  // namespace

CoreResult<std::vector<vault::VaultItem>> SessionHandle::read_decrypted_items(bool strict) {
    std::uint64_t generation = 0;
    auto rows = list_rows(generation);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto read = read_rows(*rows, get_v1_keys(), strict);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->items);
}

CoreResult<void> SessionHandle::rebuild_search_index() {
    std::uint64_t captured = 0;
    auto rows = list_rows(captured);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto read = read_rows(*rows, get_v1_keys(), false);
    if (!read) return std::unexpected(std::move(read.error()));
    rows->clear();
    vault::SearchIndex index = vault::SearchIndex::build(read->items);
    reach(TestPoint::RebuildRowsRead);
    {
        // Installed only into the very session it was read from: a lock, a new
        // database or another unlock since the listing drops it.
        detail::DbLockGuard guard(*this);
        if (!db_ || generation_.load(std::memory_order_acquire) != captured || !is_unlocked()) {
            return std::unexpected(CoreError::not_unlocked());
        }
        std::unique_lock lock(index_mutex_);
        std::swap(index_, index);
        std::swap(quarantined_, read->unreadable);
    }
    common::log_info("Rebuilt search index with " + std::to_string(read->items.size()) + " items");
    return {};
}

}  // namespace corvane::core::session
