/*
 * Changes and hands out the state of a session: database, symmetric key, key material and search
 * index. Replacing or dropping the database happens under DbLockGuard, and inside it the
 * read-write locks are taken one after another in separate scopes. lock(), lock_if_generation()
 * and set_db() advance the generation, by which a reader holding the earlier number learns that
 * its session is gone. An unlock restores the key material first and calls set_db() after it,
 * which works because set_db() leaves that material alone.
 */
#include "core/session/session_handle.hpp"

#include <cassert>

#include "common/log.hpp"

namespace corvane::core::session {
namespace detail {
namespace {

// The session whose database mutex this thread holds, if any.
thread_local const SessionHandle* held_database = nullptr;

}  // namespace

DbLockGuard::DbLockGuard(const SessionHandle& session) : previous_(held_database) {
    // A closure that calls back into the session would wait for itself forever.
    assert(held_database != &session && "session database mutex taken twice by one thread");
    lock_ = std::unique_lock(session.db_mutex_);
    // Noted only once the mutex is held; previous_ keeps the outer note when one thread nests
    // guards of two different sessions.
    held_database = &session;
}

// The body runs before lock_ is destroyed, so the note is put back while the mutex is still held.
DbLockGuard::~DbLockGuard() { held_database = previous_; }

}  // namespace detail

SessionHandle::~SessionHandle() = default;

// The caller must hold the database mutex and should let the returned index die only after
// releasing it, as wiping it would keep others waiting.
vault::SearchIndex SessionHandle::clear_locked() {
    db_.reset();
    index_matches_rows_ = false;
    listed_.reset();
    generation_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(key_mutex_);
        symmetric_key_.reset();  // the key wipes itself
    }
    {
        std::unique_lock lock(material_mutex_);
        v1_keys_.reset();  // wipes its five keys
    }
    vault::SearchIndex old;
    {
        std::unique_lock lock(index_mutex_);
        std::swap(old, index_);
        quarantined_.clear();
    }
    return old;
}

void SessionHandle::lock() {
    vault::SearchIndex old;
    {
        detail::DbLockGuard guard(*this);
        old = clear_locked();
        common::log_info("Locked");
    }
    // `old` is wiped here, after the mutex is released but before lock() returns.
}

bool SessionHandle::lock_if_generation(std::uint64_t expected) {
    vault::SearchIndex old;
    {
        detail::DbLockGuard guard(*this);
        // Compared under the same hold that clears, so no lock() or set_db() can slip in between;
        // on a mismatch nothing is touched.
        if (generation_.load(std::memory_order_acquire) != expected) return false;
        old = clear_locked();
    }
    return true;
}

void SessionHandle::set_db(storage::Database db) {
    // Declared before the guard's scope so that the old index is destroyed after the mutex is
    // released.
    vault::SearchIndex old;
    std::optional<storage::Database> previous;
    {
        detail::DbLockGuard guard(*this);
        previous = std::exchange(db_, std::move(db));
        // Closes the replaced database while the mutex is still held.
        previous.reset();
        index_matches_rows_ = false;
        listed_.reset();
        {
            std::unique_lock lock(key_mutex_);
            symmetric_key_.reset();
        }
        {
            std::unique_lock lock(index_mutex_);
            std::swap(old, index_);
            quarantined_.clear();
        }
        generation_.fetch_add(1, std::memory_order_seq_cst);
    }
}

SessionSnapshot SessionHandle::session_snapshot() const {
    detail::DbLockGuard guard(*this);
    SessionSnapshot snapshot{.generation = generation_.load(std::memory_order_acquire),
                             .unlocked = false};
    // Without a database the snapshot says locked even if a key is present.
    if (db_) {
        std::shared_lock lock(key_mutex_);
        snapshot.unlocked = symmetric_key_.has_value();
    }
    return snapshot;
}

bool SessionHandle::is_unlocked() const {
    std::shared_lock lock(key_mutex_);
    return symmetric_key_.has_value();
}

std::optional<V1KeyMaterial> SessionHandle::get_v1_keys() const {
    std::shared_lock lock(material_mutex_);
    return v1_keys_;
}

void SessionHandle::set_v1_keys(V1KeyMaterial material) {
    std::unique_lock lock(material_mutex_);
    v1_keys_ = std::move(material);  // the replaced keys are overwritten
}

CoreResult<crypto::SymmetricKey> SessionHandle::get_symmetric_key_bytes() const {
    std::shared_lock lock(key_mutex_);
    if (!symmetric_key_) return std::unexpected(CoreError::not_unlocked());
    return *symmetric_key_;
}

CoreResult<std::optional<crypto::SealedBlob>> SessionHandle::export_encrypted_v1_key_material()
    const {
    // Takes a copy, so the material lock is released before the key lock is taken and the two are
    // never held together.
    auto material = get_v1_keys();
    if (!material) return std::optional<crypto::SealedBlob>();
    const common::SecretBytes plaintext = encode_v1_key_material(*material);
    // Held through the encryption, so a lock() cannot wipe the key midway; one that came earlier
    // ends in "Not unlocked".
    std::shared_lock lock(key_mutex_);
    if (!symmetric_key_) return std::unexpected(CoreError::not_unlocked());
    auto sealed = crypto::aead::encrypt(*symmetric_key_, plaintext.span());
    if (!sealed) return std::unexpected(CoreError(sealed.error()));
    return std::optional<crypto::SealedBlob>(std::move(*sealed));
}

CoreResult<void> SessionHandle::restore_encrypted_v1_key_material(
    const crypto::UnlockedSession& key, std::span<const std::uint8_t> blob) {
    const auto plaintext = key.decrypt(blob);  // wiped when it goes out of scope
    if (!plaintext) return std::unexpected(CoreError(plaintext.error()));
    auto material = decode_v1_key_material(plaintext->span());
    if (!material) return std::unexpected(std::move(material.error()));
    // Reached only after both decryption and decoding succeeded, which is what keeps the old
    // material on failure.
    set_v1_keys(std::move(*material));
    return {};
}

std::vector<common::Uuid> SessionHandle::quarantined_items() const {
    std::shared_lock lock(index_mutex_);
    return quarantined_;
}

}  // namespace corvane::core::session
