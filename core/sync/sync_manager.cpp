/*
 * Guards the cloud configuration, state, last sync time and last error, each with its own shared
 * lock, and ties them together with a generation counter. Each replacement or clearing goes
 * through reset_locked, which raises the counter while the generation lock is held exclusively. An
 * operation remembers the counter from its start, and its outcome or sync time is recorded here
 * only while that number still matches. Getters answer copies, so no caller keeps a lock or a
 * reference into the shared fields.
 */
#include "core/sync/sync_manager.hpp"

#include <mutex>

namespace corvane::core::sync {

std::string_view sync_state_name(SyncState state) noexcept {
    switch (state) {
        case SyncState::NotConfigured:
            return "not_configured";
        case SyncState::Idle:
            return "idle";
        case SyncState::Syncing:
            return "syncing";
        case SyncState::Error:
            return "error";
        case SyncState::Offline:
            return "offline";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "not_configured";
}

std::shared_ptr<SyncManager> SyncManager::with_client(
    std::shared_ptr<session::SessionHandle> session, rest::SharedTransport http_client) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SyncManager>(
        new SyncManager(std::move(session), std::move(http_client)));
}

std::optional<SyncConfig> SyncManager::get_config() const {
    std::shared_lock lock(config_mutex_);
    return config_;
}

CoreResult<SyncConfig> SyncManager::require_config() const {
    auto config = get_config();
    if (!config) return std::unexpected(CoreError::other("Sync not configured"));
    // Moves out of the local copy, which spares a second copy of both tokens.
    return std::move(*config);
}

bool SyncManager::is_configured() const {
    std::shared_lock lock(config_mutex_);
    return config_.has_value();
}

std::optional<common::SecretString> SyncManager::get_access_token() const {
    std::shared_lock lock(config_mutex_);
    // Nullopt means no configuration; an installed one whose access token is still empty answers
    // that empty text.
    if (!config_) return std::nullopt;
    return config_->access_token;
}

void SyncManager::update_tokens(common::SecretString access_token,
                                common::SecretString refresh_token) {
    // One exclusive lock covers both assignments, so get_config never copies a new access token
    // beside an old refresh token.
    std::unique_lock lock(config_mutex_);
    if (!config_) return;  // both texts wipe themselves as they go
    config_->access_token = std::move(access_token);
    config_->refresh_token = std::move(refresh_token);
}

std::uint64_t SyncManager::configuration_version() const {
    std::shared_lock lock(generation_mutex_);
    return generation_;
}

CoreResult<void> SyncManager::ensure_generation(std::uint64_t expected) const {
    // The lock is already released when this answers, so the generation may move right after. A
    // write that must not race with a change belongs inside with_generation.
    if (configuration_version() != expected) return std::unexpected(CoreError::not_unlocked());
    return {};
}

CoreResult<void> SyncManager::configure_if_current(SyncConfig config,
                                                   std::uint64_t expected_generation,
                                                   std::uint64_t expected_session_generation) {
    // Declared outside the locked block so that the replaced configuration is destroyed after the
    // generation lock is released.
    std::optional<SyncConfig> dropped;
    {
        // Exclusive, so it waits for running with_generation bodies, and the checks and the
        // installation form one step.
        std::unique_lock generation(generation_mutex_);
        if (generation_ != expected_generation) return std::unexpected(CoreError::not_unlocked());
        // Takes the session's database mutex: allowed under the generation lock.
        const session::SessionSnapshot snapshot = session_->session_snapshot();
        if (snapshot.generation != expected_session_generation || !snapshot.unlocked) {
            return std::unexpected(CoreError::not_unlocked());
        }
        dropped = reset_locked(std::move(config));
    }
    return {};
}

std::optional<SyncConfig> SyncManager::reset_locked(std::optional<SyncConfig> next) {
    // Advances even when nothing was configured: a clear at generation 0 gives 1, and work that
    // captured 0 is then refused.
    ++generation_;
    const SyncState state = next ? SyncState::Idle : SyncState::NotConfigured;
    std::optional<SyncConfig> dropped;
    {
        std::unique_lock lock(config_mutex_);
        // The config lock ends before the state lock is taken, as the lock order allows only one
        // of them under the generation lock.
        dropped = std::exchange(config_, std::move(next));
    }
    {
        std::unique_lock lock(state_mutex_);
        state_ = state;
    }
    {
        std::unique_lock lock(last_sync_mutex_);
        last_sync_.reset();
    }
    {
        std::unique_lock lock(last_error_mutex_);
        last_error_.reset();
    }
    return dropped;
}

void SyncManager::clear() {
    std::optional<SyncConfig> dropped;
    // Locals are destroyed in reverse order, so this lock is released before `dropped` goes.
    std::unique_lock generation(generation_mutex_);
    dropped = reset_locked();
    // The tokens in `dropped` wipe themselves.
}

bool SyncManager::clear_if_current(std::uint64_t expected) {
    std::optional<SyncConfig> dropped;
    std::unique_lock generation(generation_mutex_);
    // Compared under the same lock as the reset: a caller expecting 7 after another clear made it
    // 8 gets false and the newer configuration stays.
    if (generation_ != expected) return false;
    dropped = reset_locked();
    return true;
}

void SyncManager::mark_offline() { set_state(SyncState::Offline); }

SyncStatus SyncManager::status() const {
    SyncStatus out;
    // Counted before any of the locks below is taken, since it reads the database. A failed count,
    // as with a locked vault, shows as 0.
    auto pending = count_pending_changes();
    out.pending_changes = pending ? *pending : 0;
    {
        std::shared_lock lock(last_error_mutex_);
        out.last_error = last_error_;
    }
    {
        std::shared_lock lock(state_mutex_);
        out.state = state_;
    }
    {
        std::shared_lock lock(last_sync_mutex_);
        out.last_sync = last_sync_;
    }
    return out;
}

void SyncManager::finish_operation_with(std::uint64_t generation, const CoreError* error) {
    // Shared is enough because the counter is only read, and it keeps a reset out until both state
    // and error are written.
    std::shared_lock lock(generation_mutex_);
    // The configuration the operation worked for is gone: the new one's state and
    // error are not ours to touch.
    if (generation_ != generation) return;
    if (error == nullptr) {
        {
            std::unique_lock state(state_mutex_);
            state_ = SyncState::Idle;
        }
        std::unique_lock last(last_error_mutex_);
        last_error_.reset();
        return;
    }
    bool configured = false;
    {
        std::shared_lock config(config_mutex_);
        // An operation started without a configuration can fail at a matching generation; it then
        // leaves the state at NotConfigured, not Error, while its message is still recorded.
        configured = config_.has_value();
    }
    SyncState next = SyncState::NotConfigured;
    if (configured) {
        const bool network = error->kind() == CoreError::Kind::Network ||
                             error->kind() == CoreError::Kind::ServerUnreachable;
        next = network ? SyncState::Offline : SyncState::Error;
    }
    {
        std::unique_lock state(state_mutex_);
        state_ = next;
    }
    std::unique_lock last(last_error_mutex_);
    last_error_ = error->message();
}

bool SyncManager::is_key_generation_mismatch(int status,
                                             std::optional<std::string_view> first_error_code) {
    // A 409 without the header is some other conflict and answers false.
    if (status != 409 || !first_error_code) return false;
    // A header value must be visible ASCII or tab to be read as text at all.
    for (const char c : *first_error_code) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return *first_error_code == "key_generation_mismatch";
}

bool SyncManager::is_key_generation_mismatch(const rest::HttpResponse& response) {
    return is_key_generation_mismatch(response.status, response.header("x-error-code"));
}

SyncState SyncManager::state() const {
    std::shared_lock lock(state_mutex_);
    return state_;
}

std::optional<std::string> SyncManager::last_sync() const {
    std::shared_lock lock(last_sync_mutex_);
    return last_sync_;
}

std::optional<std::string> SyncManager::last_error() const {
    std::shared_lock lock(last_error_mutex_);
    return last_error_;
}

void SyncManager::set_state(SyncState state) {
    std::unique_lock lock(state_mutex_);
    state_ = state;
}

bool SyncManager::set_last_sync_if_current(std::uint64_t generation, std::string rfc3339) {
    // Held across the write, so no reset can slip in after the check and receive the old
    // configuration's sync time.
    std::shared_lock lock(generation_mutex_);
    if (generation_ != generation) return false;
    std::unique_lock last(last_sync_mutex_);
    last_sync_ = std::move(rfc3339);
    return true;
}

}  // namespace corvane::core::sync
