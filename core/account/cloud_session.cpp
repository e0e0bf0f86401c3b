/*
 * Signs an unlocked vault in to the cloud service and turns the answer into a running session. A
 * password is derived into a proof and a master key, the proof is sent, and the answer either
 * parks the sign-in for a second factor or goes on to install keys, configuration, vault settings
 * and a first sync. When the password differs from the vault's, the vault is re-keyed to it before
 * the session is set up. Coroutines capture the session generation and configuration version, and
 * compare them again after waits, so that an answer for a session that has ended is dropped.
 */
#include "core/account/cloud_session.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "core/account/master_password.hpp"
#include "core/rest/account.hpp"
#include "core/rest/api.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/devices.hpp"
#include "core/rest/kdf_check.hpp"
#include "core/rest/transport.hpp"
#include "core/rest/two_factor.hpp"
#include "core/sync/sync_cycle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/kek.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {

namespace sp = sync_protocol;

// Stands in for the code of a 429 answer whose body carries none.
inline constexpr std::string_view kRateLimitedCode = "rate_limit/exceeded";

// `what` names the step, ending in ": ", so that one error kind still tells which key failed.
CoreError key_material_invalid(std::string_view what, const crypto::CryptoError& error) {
    return CoreError::key_material_invalid(std::string(what) + error.message());
}

// Looks at the first 32 bytes without checking the length: the caller must have made sure they are
// there, as unwrap_v1_keys_into_session does.
std::span<const std::uint8_t, 32> exactly32(std::span<const std::uint8_t> bytes) {
    return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}

// The wait from an error body, with 0 for none. 30 gives 30; -5, 1.5, the string "30" or a body
// that is no object gives 0.
std::uint64_t retry_seconds(const common::json::Value& body) {
    if (!body.is_object()) return 0;
    const auto it = body.find("retry_after_seconds");
    if (it == body.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// The outcome class follows the status and the body's code, never the message text.
CoreError login_failure(rest::EndpointError error) {
    // Transport and decode failures are told apart first, before the status is looked at. A decode
    // failure becomes a plain error, so an unreadable answer is not taken for an unreachable
    // service.
    switch (error.failure) {
        case rest::EndpointFailure::Transport:
            return CoreError::network_failure(std::move(error.message));
        case rest::EndpointFailure::Decode:
            return CoreError::other(std::move(error.message));
        default:
            break;
    }
    // The loop in sign_in_with_password depends on this kind: a wrong-password error is what makes
    // it try the next costs.
    if (error.status == 401 || error.status == 403) {
        return CoreError::wrong_password(std::move(error.message));
    }
    // Too many attempts is kept apart from a wrong password, so sign_in_with_password stops here
    // and does not send another proof. The body's own code wins over the default.
    if (error.status == 429) {
        std::string code(kRateLimitedCode);
        if (error.body.is_object()) {
            const auto it = error.body.find("code");
            if (it != error.body.end() && it->is_string()) code = it->get<std::string>();
        }
        return CoreError::auth_request(std::move(code), retry_seconds(error.body));
    }
    // Whatever status is left, 500 for example, is treated like a service that could not be
    // reached.
    return CoreError::network_failure(std::move(error.message));
}

// The keys of the answer into the session and sealed into the account file; the index
// rebuilt with them.
CoreResult<void> install_account_keys(const AccountContext& context, AccountHost& host,
                                      const sp::LoginResponse& response,
                                      const crypto::MasterKey& master_key) {
    auto& session = *context.session;
    // Generations start at 1 here; an answer with 0 is turned down before the session or the
    // account file is touched.
    if (response.key_generation < 1) {
        return std::unexpected(
            CoreError::key_material_invalid("unsupported legacy key_generation"));
    }
    // Must come before the save: persist_v1_key_material seals what the session holds, not what
    // the answer carried.
    if (auto unwrapped = unwrap_v1_keys_into_session(session, master_key, response); !unwrapped) {
        return std::unexpected(std::move(unwrapped.error()));
    }
    // Returning here stops the sign-in before establish_cloud_session installs a configuration, so
    // no sync starts with keys the account file lacks.
    if (auto saved = context.store().persist_v1_key_material(session); !saved) {
        return std::unexpected(CoreError::other(std::move(saved.error())));
    }
    // The keys are in place by now, so a failed rebuild is logged and the sign-in goes on. The
    // host is told that the key material is ready only after a rebuild that worked.
    if (auto rebuilt = session.rebuild_search_index(); rebuilt) {
        host.key_material_ready();
    } else {
        common::log_warn("Rebuild vault index after loading v1 keys failed: " +
                         rebuilt.error().message());
    }
    common::log_info(
        "V1 key material loaded (key_generation=" + std::to_string(response.key_generation) + ")");
    return {};
}

// Four rows under one hold of the lock, stopping at the first failure; a failure only
// leaves the restore after a biometric unlock less to go on.
void store_cloud_settings(session::SessionHandle& session, std::string_view server_url,
                          std::string_view device_id, std::string_view refresh_token) {
    (void)session.with_db([&](storage::Database& db) -> CoreResult<void> {
        // The first three rows are what configure_stored_session reads back after an unlock; it
        // restores nothing when one of them is missing or empty.
        const std::pair<std::string_view, std::string_view> rows[] = {
            {kCloudServerUrlKey, server_url},
            {kCloudDeviceIdKey, device_id},
            {kCloudRefreshTokenKey, refresh_token},
            {kCloudNeedsReauthKey, ""}};
        for (const auto& [key, value] : rows) {
            if (auto written = db.set_setting(key, value); !written) {
                return std::unexpected(CoreError(written.error()));
            }
        }
        return {};
    });
}

// The device id of the previous cloud session of this vault, if any.
std::optional<std::string> stored_device_id(session::SessionHandle& session) {
    // A vault that cannot be read, a missing row and an empty row all give nothing, and
    // establish_cloud_session then retires no device.
    auto value =
        session.with_db([](storage::Database& db) -> CoreResult<std::optional<std::string>> {
            auto read = db.get_setting(kCloudDeviceIdKey);
            if (!read) return std::unexpected(CoreError(read.error()));
            return std::move(*read);
        });
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return std::move(**value);
}

// Best effort: a device already gone (revoked by a password change, say) is no failure.
boost::asio::awaitable<void> retire_device(const AccountContext& context,
                                           boost::asio::thread_pool& pool,
                                           const std::string& server_url,
                                           const std::string& device_id) {
    auto id = common::Uuid::parse(device_id);
    auto token = context.sync->get_access_token();
    // The token is the one of the session just configured; the old device is revoked with the new
    // device's rights. Without a usable id or token there is nothing to ask.
    if (!id || !token) co_return;
    const rest::Transport& client = *context.transport;
    // The lambda refers to locals of this coroutine. Its frame stays alive until the await ends,
    // so the references hold while the pool thread runs.
    auto revoked = co_await on_pool(
        pool, [&] { return rest::revoke_device(client, server_url, token->view(), *id); });
    if (revoked) {
        common::log_info("Previous device of this installation signed out");
    } else if (revoked.error().status != 404) {
        // A 404 is left out of the log, since a device the service no longer knows is already
        // retired.
        common::log_warn("Previous device of this installation not signed out: " +
                         common::log_escape(revoked.error().message));
    }
}

}  // namespace

// Two numbers stand for the whole situation. The generation comes from the caller's snapshot, so
// the capture belongs to the session the caller has checked and not to one that began after it.
CloudSessionContext CloudSessionContext::capture(const session::SessionSnapshot& snapshot,
                                                 const sync::SyncManager& sync) {
    return {.session_generation = snapshot.generation,
            .config_version = sync.configuration_version()};
}

// Both numbers must match and the vault must be unlocked. Captured as generation 7 and version 3,
// a context is stale once the version reads 4, even if the vault was never locked.
bool CloudSessionContext::is_current(const session::SessionHandle& session,
                                     const sync::SyncManager& sync) const {
    const auto snapshot = session.session_snapshot();
    return snapshot.unlocked && snapshot.generation == session_generation &&
           sync.configuration_version() == config_version;
}

// The same test as an error, for coroutines that return a result. Call it after each wait and
// before using what the wait brought.
CoreResult<void> CloudSessionContext::ensure_current(const session::SessionHandle& session,
                                                     const sync::SyncManager& sync) const {
    if (!is_current(session, sync)) {
        return std::unexpected(CoreError::session_locked(std::string(kSessionChanged)));
    }
    return {};
}

bool is_session_locked(const CoreError& error) {
    return error.kind() == CoreError::Kind::SessionLocked ||
           error.kind() == CoreError::Kind::NotUnlocked;
}

// Groups the kinds that say nothing about the password or the account, so that callers can treat
// them alike.
bool is_network_failure(const CoreError& error) {
    return error.kind() == CoreError::Kind::NetworkFailure ||
           error.kind() == CoreError::Kind::Network ||
           error.kind() == CoreError::Kind::ServerUnreachable;
}

// A marker that cannot be written or removed is logged and not returned: the caller's own
// operation goes on.
void set_cloud_reauth(const AccountContext& context, bool needed) {
    if (auto changed = context.store().set_cloud_reauth(needed); !changed) {
        common::log_warn("Failed to update cloud reauthentication marker: " + changed.error());
    }
}

void set_cloud_reauth_reason(const AccountContext& context, std::string_view reason) {
    if (auto changed = context.store().set_cloud_reauth_reason(reason); !changed) {
        common::log_warn("Failed to update cloud reauthentication marker: " + changed.error());
    }
}

// Recognises the refusals a person can act on: codes starting with "auth/two_factor_", and two
// fixed ones. Anything else gives nothing, which leaves the classing to the caller. For example,
// "rate_limit/exceeded" with a wait of 30 becomes a request error carrying that code and 30.
std::optional<CoreError> factor_request_error(const common::json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    const auto code = body.find("code");
    if (code == body.end() || !code->is_string()) return std::nullopt;
    std::string text = code->get<std::string>();
    if (!text.starts_with("auth/two_factor_") && text != "auth/unavailable" &&
        text != "rate_limit/exceeded")
        return std::nullopt;
    std::uint64_t retry = 0;
    // A negative or fractional wait is no wait the service can mean.
    if (const auto wait = body.find("retry_after_seconds");
        wait != body.end() && wait->is_number_unsigned())
        retry = wait->get<std::uint64_t>();
    return CoreError::auth_request(std::move(text), retry);
}

// Text and hash are taken by value, because a coroutine outlives the full expression that built
// its arguments when it is started later or stored.
boost::asio::awaitable<CoreResult<rest::LoginOutcome>> login_attempt(
    const AccountContext& context, boost::asio::thread_pool& pool,
    std::optional<std::string> device_name, std::string base_url, std::string email,
    crypto::Key32 auth_hash) {
    // Checked before the request is built, so the proof does not leave for an address the rules
    // forbid.
    if (auto allowed = rest::check_url_allowed(base_url); !allowed) {
        co_return std::unexpected(
            CoreError::invalid_argument("Invalid server URL: " + allowed.error()));
    }
    // The proof travels as hex text. The master key is not a parameter here and so cannot end up
    // in the request.
    sp::LoginRequest body{.email = std::move(email),
                          .auth_hash = hex_of(auth_hash),
                          .device_name = std::move(device_name),
                          .device_type = std::string("desktop")};
    const rest::Transport& client = *context.transport;
    // The blocking request runs on the pool; `body` and `base_url` live in this coroutine's frame
    // until it returns.
    auto outcome = co_await on_pool(pool, [&] { return rest::login(client, base_url, body); });
    if (!outcome) co_return std::unexpected(login_failure(std::move(outcome.error())));
    co_return std::move(*outcome);
}

// Creates the account and nothing more: no session, key or configuration changes here, so a
// sign-in has to follow. `email` serves the log line, while the request is sent as the caller
// built it.
boost::asio::awaitable<CoreResult<void>> register_with_service(const AccountContext& context,
                                                               boost::asio::thread_pool& pool,
                                                               std::string base_url,
                                                               std::string email,
                                                               sp::RegisterRequest body) {
    const rest::Transport& client = *context.transport;
    auto registered =
        co_await on_pool(pool, [&] { return rest::register_account(client, base_url, body); });
    if (!registered) {
        auto& error = registered.error();
        // An address already in use is the caller's input to correct; the remaining failures count
        // as network failures.
        if (error.failure == rest::EndpointFailure::AlreadyRegistered) {
            co_return std::unexpected(CoreError::invalid_argument(std::move(error.message)));
        }
        co_return std::unexpected(CoreError::network_failure(std::move(error.message)));
    }
    common::log_info("Cloud account registered for " + email);
    co_return CoreResult<void>{};
}

// Opens and checks everything in locals and hands it to the session in the last step, so a failure
// at any point leaves the session's present keys as they were.
CoreResult<void> unwrap_v1_keys_into_session(session::SessionHandle& session,
                                             const crypto::MasterKey& master_key,
                                             const sp::LoginResponse& response) {
    // Two levels: the vault key opens with the master key itself, the two private sharing keys
    // with a key derived from it.
    auto vault_key = crypto::VaultKey::unwrap_from(master_key, response.enc_vault_key);
    if (!vault_key)
        return std::unexpected(key_material_invalid("vault_key unwrap: ", vault_key.error()));
    auto kek = crypto::derive_share_sk_wrap_kek(master_key);
    if (!kek) return std::unexpected(key_material_invalid("kek_share derive: ", kek.error()));
    // Both openings give wiping buffers: dropped on every path below.
    auto ed_sk = crypto::aead::decrypt(*kek, response.enc_share_ed25519_sk);
    if (!ed_sk) {
        return std::unexpected(key_material_invalid("share ed25519 sk unwrap: ", ed_sk.error()));
    }
    auto x_sk = crypto::aead::decrypt(*kek, response.enc_share_x25519_sk);
    if (!x_sk) {
        return std::unexpected(key_material_invalid("share x25519 sk unwrap: ", x_sk.error()));
    }
    // Must stay ahead of the exactly32 calls and the copies below, which take 32 bytes without
    // looking at the length.
    if (ed_sk->size() != 32 || x_sk->size() != 32 || response.share_ed25519_pk.size() != 32 ||
        response.share_x25519_pk.size() != 32) {
        return std::unexpected(CoreError::key_material_invalid("v1 key length mismatch"));
    }
    const std::span<const std::uint8_t> ed_sk_bytes(ed_sk->data(), ed_sk->size());
    const std::span<const std::uint8_t> x_sk_bytes(x_sk->data(), x_sk->size());
    // Decryption shows that the private keys are intact, but the public ones arrive beside them in
    // the clear. A mismatched pair would go unnoticed until something shared failed to open.
    if (!crypto::keypairs_match(exactly32(ed_sk_bytes), exactly32(response.share_ed25519_pk),
                                exactly32(x_sk_bytes), exactly32(response.share_x25519_pk))) {
        return std::unexpected(
            CoreError::key_material_invalid("v1 share public keys do not match private keys"));
    }
    // The generation goes in with the keys it belongs to, so the session gets both in one step.
    session::V1KeyMaterial material;
    material.key_generation = response.key_generation;
    material.vault_key = std::move(*vault_key);
    material.share_ed25519_sk = crypto::Key32(exactly32(ed_sk_bytes));
    material.share_x25519_sk = crypto::Key32(exactly32(x_sk_bytes));
    std::copy_n(response.share_ed25519_pk.begin(), 32, material.share_ed25519_pk.begin());
    std::copy_n(response.share_x25519_pk.begin(), 32, material.share_x25519_pk.begin());
    session.set_v1_keys(std::move(material));
    return {};
}

// The order matters: account keys, then configuration, then vault settings and marker, and the
// first sync last. `captured` must date from before the login request, so that a change made while
// the request ran is noticed.
boost::asio::awaitable<CoreResult<SignedIn>> establish_cloud_session(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    sp::LoginResponse response, std::string server_url, crypto::MasterKey master_key,
    CloudSessionContext captured) {
    auto& session = *context.session;
    auto& sync = *context.sync;
    // Refuses before the first lasting effect: the next step writes to the session and the account
    // file.
    if (auto current = captured.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    const std::string device_id = response.device_id.to_string();
    if (auto installed = install_account_keys(context, host, response, master_key); !installed) {
        co_return std::unexpected(std::move(installed.error()));
    }

    // Kept for the vault settings below, in a buffer that wipes itself.
    const common::SecretString refresh_token = response.refresh_token;
    // Moves the tokens out of the answer, which is why the refresh token was copied just before.
    sync::SyncConfig config{.server_url = server_url,
                            .access_token = std::move(response.access_token),
                            .refresh_token = std::move(response.refresh_token),
                            .device_id = device_id};
    // The expected numbers go along with the configuration, so one that changed since the check at
    // the top is not replaced by this sign-in's.
    if (auto configured = sync.configure_if_current(std::move(config), captured.config_version,
                                                    captured.session_generation);
        !configured) {
        co_return std::unexpected(std::move(configured.error()));
    }
    // From here on the configuration is the one this sign-in installed.
    const CloudSessionContext installed = captured.configured();
    // Compares with the moved-on context: `captured` would no longer match, since the
    // configuration has just changed. The vault settings are written only for a session that is
    // still there.
    if (auto current = installed.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    // Read before store_cloud_settings overwrites the row; afterwards the old id would be lost and
    // its device would stay listed.
    const std::optional<std::string> previous = stored_device_id(session);
    store_cloud_settings(session, server_url, device_id, refresh_token.view());
    // The service has accepted this device, so the mark asking for a new sign-in goes. A failure
    // to remove it is just logged.
    set_cloud_reauth(context, false);
    // With "A" stored and "B" answered, A is revoked. With "B" stored and "B" answered nothing is,
    // as that would sign out the session being set up.
    if (previous && *previous != device_id) {
        // Every sign-in is a new device at the service: the identity this installation held
        // before goes, so that the account lists one device per installation.
        co_await retire_device(context, pool, server_url, *previous);
    }

    host.start_cloud_session(server_url);
    auto first_sync = co_await sync::sync(sync, pool);
    // Comes before the sync result is looked at: a lock during the sync may itself have made it
    // fail, and that should not be reported as a failed sign-in.
    if (auto current = installed.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    if (first_sync) {
        common::log_info("Initial cloud sync completed");
    } else if (host.first_sync_refused(first_sync.error())) {
        // The host decides which errors mean that the service turned the session down; these fail
        // the sign-in.
        co_return std::unexpected(std::move(first_sync.error()));
    } else {
        // Other sync failures leave the sign-in standing, with the session's tasks already
        // started.
        common::log_warn("Initial cloud sync failed: " +
                         common::log_escape(first_sync.error().message()));
    }
    host.sync_state_changed();
    co_return SignedIn{.device_id = device_id, .server_url = server_url};
}

namespace {

// The vault takes over the password the sign-in just proved, when it is not the one this
// vault opens with (changed on another device): the safety snapshot, the rekey under the
// new password's database key and the account file with the account's sealed key and
// costs, crash-safe as a change made here (apply_local_change). Only the account's own
// symmetric key is taken: a service key that does not open with the password, or opens to
// another key than this vault's (a reset elsewhere), changes nothing. A failure leaves
// the vault opening with the old password (or, once re-keyed, with the new one from the
// next start) and is logged: the sign-in itself has succeeded.
boost::asio::awaitable<void> adopt_password(const AccountContext& context,
                                            boost::asio::thread_pool& pool,
                                            const SafetySnapshot& snapshot,
                                            const sp::LoginResponse& response,
                                            const crypto::MasterKey& master_key,
                                            const PasswordAdoption& adoption) {
    // A change of this device's own would rekey the same files.
    auto held = context.password_change->mutex().try_lock();
    // Tries the lock and does not wait for it: the sign-in goes on without the takeover, and the
    // vault keeps opening with the password it had.
    if (!held) {
        common::log_warn("New master password not taken over: a master password change runs");
        co_return;
    }
    // Held until the end of the coroutine, so the files are not rekeyed while another holder of
    // the backup lock works on them.
    auto backup_guard = co_await context.backup_lock->lock();
    // The vault's own key, taken from the session, is the yardstick for the service's key below.
    auto in_session = context.session->get_symmetric_key_bytes();
    if (!in_session) co_return;  // locked meanwhile: the sign-in ends there anyway
    const StepHook hook = context.password_change->step_hook();
    // File access, decryption and rekey all run on the pool. The result has three outcomes: true
    // for taken over, false for nothing to do, an error for refused or failed.
    auto adopted = co_await on_pool(pool, [&]() -> CoreResult<bool> {
        auto meta = context.store().load();
        // Loaded afresh, because the file may have changed since the sign-in read it to derive the
        // password.
        if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
        // Already this password's (taken over by an earlier sign-in).
        if (crypto::SymmetricKey::decrypt_with(master_key, meta->enc_symmetric_key)) return false;
        // Opens the service's sealed key with the same master key. Success proves that the new
        // password and the account's key belong together.
        auto account_key =
            crypto::SymmetricKey::decrypt_with(master_key, response.enc_symmetric_key);
        if (!account_key)
            return std::unexpected(CoreError::key_material_invalid(
                "the account's key does not open with the password that signed in"));
        // Opening is not enough: a reset account has a new key that opens just as well, but this
        // vault's data is not under it. Storing it would leave a password that leads to the wrong
        // key.
        if (!(*account_key == *in_session))
            return std::unexpected(
                CoreError::key_material_invalid("the account's key is not this vault's"));
        // Starts from the file's own record, so fields that are not named below keep their values.
        // The new database key was derived with the password in derive_for_sign_in.
        LocalChange change{
            .new_meta = *meta, .old_db_key = std::nullopt, .new_db_key = adoption.new_db_key};
        change.new_meta.enc_symmetric_key = response.enc_symmetric_key;
        // The costs must change together with the sealed key: the next unlock derives its master
        // key with these, and other costs would give a key that does not open it.
        change.new_meta.kdf_params = adoption.kdf_params;
        // Their database key is the old password's.
        change.new_meta.biometric_enc_symmetric_key.reset();
        // Both biometric fields go together, so a biometric unlock has to be set up again after
        // the takeover.
        change.new_meta.biometric_enc_db_key.reset();
        // Runs within with_db, so the rekey and the account file change happen while the session
        // lends out its database.
        return context.session->with_db([&](storage::Database& db) -> CoreResult<bool> {
            auto done = apply_local_change(db, context.data_dir, change, snapshot, hook);
            if (!done) return std::unexpected(CoreError::other(std::move(done.error())));
            return true;
        });
    });
    if (!adopted) {
        common::log_warn("New master password not taken over by this vault: " +
                         common::log_escape(adopted.error().message()));
    } else if (*adopted) {
        common::log_info("The master password changed on another device now unlocks this vault");
    }
}

// Ties the new password's material to the snapshot step. The snapshot is a reference, so it must
// outlive the sign-in; parking therefore keeps just the adoption, and complete_two_factor_sign_in
// gets a snapshot of its own.
struct Adopting {
    PasswordAdoption adoption;
    const SafetySnapshot& snapshot;
};

// The common path of a sign-in with or without a takeover. An empty `adopting` means that the
// password is already the vault's, or that the caller has no password to offer.
boost::asio::awaitable<CoreResult<SignedIn>> sign_in_adopting(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::optional<std::string> device_name, std::string base_url, std::string email,
    crypto::Key32 auth_hash, crypto::MasterKey master_key, std::optional<Adopting> adopting) {
    const auto& session = *context.session;
    const auto& sync = *context.sync;
    const auto snapshot = session.session_snapshot();
    if (!snapshot.unlocked) {
        co_return std::unexpected(CoreError::session_locked(std::string(kVaultSessionChanged)));
    }
    // Taken before the request, so that a lock, a new unlock or another configuration during the
    // wait makes the answer stale.
    const auto captured = CloudSessionContext::capture(snapshot, sync);
    // Copies: a demand for a second factor parks them below.
    auto attempt = co_await login_attempt(context, pool, device_name, base_url, email, auth_hash);
    // Whatever came back belongs to a session that may be gone: checked first.
    if (auto current = captured.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    if (!attempt) co_return std::unexpected(std::move(attempt.error()));
    // The password was right but a code is still due. This is returned as an error although
    // nothing failed; the caller recognises it by its kind.
    if (auto* demand = std::get_if<TwoFactorDemand>(&*attempt)) {
        // Parked, so that the code the window asks for completes this very sign-in.
        context.pending_sign_in->park(
            {.server_url = std::move(base_url),
             .email = std::move(email),
             .auth_hash = std::move(auth_hash),
             .master_key = std::move(master_key),
             .pending_token = std::move(demand->pending_token),
             .device_name = std::move(device_name),
             .session_generation = snapshot.generation,
             .adoption = adopting ? std::optional(adopting->adoption) : std::nullopt});
        // Neither keys nor configuration have been touched at this point; the parked record is all
        // that remains of the attempt.
        co_return std::unexpected(CoreError::two_factor_required(std::string(kTwoFactorRequired)));
    }
    auto& response = std::get<sp::LoginResponse>(*attempt);
    // Before the session is set up, so the account file already carries the new password's costs
    // and sealed key when the v1 keys are added to it. A failed takeover is logged inside and does
    // not stop the sign-in.
    if (adopting)
        co_await adopt_password(context, pool, adopting->snapshot, response, master_key,
                                adopting->adoption);
    // The original `captured` is passed on, so a lock during the takeover is caught by the first
    // check there.
    co_return co_await establish_cloud_session(context, host, pool, std::move(response),
                                               std::move(base_url), std::move(master_key),
                                               captured);
}

}  // namespace

// For callers that already hold the derived keys, such as the silent sign-in after an unlock. It
// carries no adoption, so the vault's password stays as it is.
boost::asio::awaitable<CoreResult<SignedIn>> sign_in(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::optional<std::string> device_name, std::string base_url, std::string email,
    crypto::Key32 auth_hash, crypto::MasterKey master_key) {
    co_return co_await sign_in_adopting(context, host, pool, std::move(device_name),
                                        std::move(base_url), std::move(email), std::move(auth_hash),
                                        std::move(master_key), std::nullopt);
}

boost::asio::awaitable<CoreResult<SignedIn>> complete_two_factor_sign_in(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    common::SecretString code, const SafetySnapshot& snapshot) {
    const auto& session = *context.session;
    const auto& sync = *context.sync;
    // Takes the record out, so a second call finds nothing and two answers cannot finish the same
    // sign-in. Each exit below drops it, unless it is parked again.
    auto parked = context.pending_sign_in->take();
    if (!parked) co_return std::unexpected(CoreError::not_found(std::string(kNoSignInWaiting)));
    const auto now = session.session_snapshot();
    // The parked keys belong to the vault as it was unlocked then. After a lock and a new unlock
    // the generation differs, and the record is let go.
    if (!now.unlocked || now.generation != parked->session_generation) {
        co_return std::unexpected(CoreError::session_locked(std::string(kVaultSessionChanged)));
    }
    // The configuration version is taken now, not from the parking: it only has to hold still from
    // here to the end.
    const auto captured = CloudSessionContext::capture(now, sync);
    const rest::Transport& client = *context.transport;
    // Codes are often pasted with spaces around them, which would make a correct one fail.
    const std::string code_text(trim_space(code.view()));
    // Builds its request on each call, so the second use below picks up the renewed pending token.
    auto verify = [&]() -> boost::asio::awaitable<CoreResult<sp::LoginResponse>> {
        const sp::TwoFactorVerifyRequest body{.pending_token = parked->pending_token,
                                              .code_or_recovery = common::SecretString(code_text),
                                              .device_name = parked->device_name,
                                              .device_type = "desktop"};
        co_return co_await on_pool(
            pool, [&] { return rest::verify_two_factor(client, parked->server_url, body); });
    };
    auto answer = co_await verify();
    // Tried once: should the renewed token be refused as well, that error goes to the caller.
    if (!answer && answer.error().kind() == CoreError::Kind::AuthExpired) {
        // The pending token ran out while the window waited: the parked proof asks for a
        // new one, and the same code goes with it.
        auto again = co_await login_attempt(context, pool, parked->device_name, parked->server_url,
                                            parked->email, parked->auth_hash);
        if (auto current = captured.ensure_current(session, sync); !current) {
            co_return std::unexpected(std::move(current.error()));
        }
        if (!again) co_return std::unexpected(std::move(again.error()));
        // The service may no longer ask for a second factor, for instance when it was turned off
        // meanwhile. The login answer then completes the sign-in without the code.
        if (auto* login = std::get_if<sp::LoginResponse>(&*again)) {
            answer = std::move(*login);
        } else {
            parked->pending_token = std::move(std::get<TwoFactorDemand>(*again).pending_token);
            answer = co_await verify();
        }
    }
    // Covers both paths above. It also comes before the record could be parked again, so keys of a
    // session that has ended are not kept.
    if (auto current = captured.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    if (!answer) {
        // A wrong or used code can be typed again; anything else ends the sign-in.
        if (answer.error().kind() == CoreError::Kind::AuthRequest &&
            answer.error().text().starts_with("auth/two_factor_")) {
            // Goes back with the pending token last used, so another try does not start from the
            // expired one. A rate limit does not match the prefix and so ends the sign-in.
            context.pending_sign_in->park(std::move(*parked));
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    // The takeover that was put off while the code was awaited, now done with the snapshot of this
    // call.
    if (parked->adoption)
        co_await adopt_password(context, pool, snapshot, *answer, parked->master_key,
                                *parked->adoption);
    co_return co_await establish_cloud_session(context, host, pool, std::move(*answer),
                                               parked->server_url, std::move(parked->master_key),
                                               captured);
}

namespace {

// The costs a sign-in with the typed password may need. First the account's own, as the
// service states them: taken when they are within the bounds any service answer must keep
// and lower nowhere than the account file's (a change never lowers them; lower costs would
// only make the proof cheaper to guess). Without such an answer (a service that does not
// tell, a network failure), the account file's, then those a master password change sets
// from them, the second tried only when the service refuses the first.
boost::asio::awaitable<std::vector<crypto::KdfParams>> sign_in_costs(const AccountContext& context,
                                                                     boost::asio::thread_pool& pool,
                                                                     const std::string& base,
                                                                     const AccountMeta& meta) {
    // The floor for the service's figures and the fallback without them. The returned list has one
    // or two entries and is never empty, which sign_in_with_password counts on.
    const crypto::KdfParams& stored = meta.kdf_params;
    const rest::Transport& client = *context.transport;
    // Nothing goes where the sign-in itself may not (it then fails with its own text).
    std::optional<rest::EndpointResult<crypto::KdfParams>> stated;
    if (rest::check_url_allowed(base)) {
        stated = co_await on_pool(
            pool, [&] { return rest::account_kdf_params(client, base, meta.email); });
    }
    // Each cost is compared by itself. With 65536 KB, 3 iterations and parallelism 4 stored, an
    // answer of 131072 KB, 2 and 4 is turned down for its iterations, although its memory is
    // higher.
    if (stated && *stated) {
        auto checked = rest::check_service_kdf_params(**stated);
        if (checked && checked->memory_kb >= stored.memory_kb &&
            checked->iterations >= stored.iterations && checked->parallelism >= stored.parallelism)
            co_return std::vector<crypto::KdfParams>{*checked};
        // Falls through to the local costs, so an answer that is not taken slows the sign-in down
        // but does not end it.
        common::log_warn("The service's key-derivation costs for the account are not taken: " +
                         (checked ? std::string("lower than this device's")
                                  : common::log_escape(checked.error())));
    } else if (stated) {
        common::log_warn("The account's key-derivation costs could not be asked: " +
                         common::log_escape(stated->error().message));
    }
    std::vector<crypto::KdfParams> costs{stored};
    // When the raised costs equal the stored ones, a second try would send the same proof again,
    // so the list keeps one entry.
    if (const auto raised = raised_costs(stored); raised != stored) costs.push_back(raised);
    co_return costs;
}

// What a sign-in with `password` derives (on the blocking pool): the proof and master key,
// and when they do not open the account file's sealed key (the password was changed on
// another device), what the vault needs to take the password over.
struct PasswordCredentials {
    // Derived with one particular set of costs; another set needs a new derivation.
    CloudCredentials credentials;
    // Empty when the password already opens the vault's sealed key.
    std::optional<PasswordAdoption> adoption;
};

// Decides locally whether the password is the vault's own; whether it is the account's is for the
// service to say. A mismatch is therefore no error here, and a mistyped password also comes back
// with an adoption, which is used only if the service accepts the proof.
CoreResult<PasswordCredentials> derive_for_sign_in(const AccountContext& context,
                                                   std::string_view password,
                                                   const AccountMeta& meta,
                                                   const crypto::KdfParams& params) {
    auto credentials = derive_master_and_auth_hash(context, password, kCloudLoginMessages, params);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    PasswordCredentials out{.credentials = std::move(*credentials), .adoption = std::nullopt};
    // The sealed key opens under the right master key alone, so opening it serves as the test. The
    // usual case ends here, without reading the secret key again.
    if (crypto::SymmetricKey::decrypt_with(out.credentials.master_key, meta.enc_symmetric_key))
        return out;
    // The new database key needs the secret key besides the password, and this is the last place
    // where the password is at hand: later steps see derived keys.
    auto secret_key =
        stored_secret_key(context, out.credentials.email, kCloudLoginMessages.no_secret_key,
                          kCloudLoginMessages.invalid_secret_key);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    out.adoption = PasswordAdoption{
        .new_db_key = crypto::derive_db_key(password, secret_key->bytes(), out.credentials.email),
        .kdf_params = params};
    return out;
}

}  // namespace

boost::asio::awaitable<CoreResult<SignedIn>> sign_in_with_password(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::string server_url, common::SecretString password, std::optional<std::string> device_name,
    const SafetySnapshot& snapshot) {
    const auto& session = *context.session;
    const auto& sync = *context.sync;
    const auto now = session.session_snapshot();
    if (!now.unlocked) {
        co_return std::unexpected(CoreError::session_locked(std::string(kVaultSessionChanged)));
    }
    // Dates from before the costs are asked for, so that request and each derivation are covered
    // by the checks below.
    const auto captured = CloudSessionContext::capture(now, sync);
    auto meta = context.store().load();
    if (!meta) co_return std::unexpected(CoreError::other(std::move(meta.error())));
    const auto costs = co_await sign_in_costs(context, pool, server_url, *meta);
    // The service may have taken a while to state the costs; without this check a locked vault
    // would still start an expensive derivation.
    if (auto current = captured.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    // Replaced in the first pass, since there is at least one set of costs.
    CoreResult<SignedIn> outcome =
        std::unexpected(CoreError::wrong_password("Invalid credentials"));
    std::optional<CoreError> first_refusal;
    for (std::size_t i = 0; i < costs.size(); ++i) {
        const crypto::KdfParams& params = costs[i];
        auto derived = co_await on_pool(
            pool, [&] { return derive_for_sign_in(context, password.view(), *meta, params); });
        // A derivation that fails ends the command; other costs are meant for a refused proof.
        if (!derived) co_return std::unexpected(std::move(derived.error()));
        // A lock during the derivation ends the command before anything is sent.
        if (auto current = captured.ensure_current(session, sync); !current) {
            co_return std::unexpected(std::move(current.error()));
        }
        auto& credentials = derived->credentials;
        std::optional<Adopting> adopting;
        // Emplaced because Adopting holds a reference and cannot be assigned. Its snapshot stays
        // valid, as this coroutine is awaited by whoever owns it.
        if (derived->adoption)
            adopting.emplace(
                Adopting{.adoption = std::move(*derived->adoption), .snapshot = snapshot});
        // Name and address are copied, because the next pass needs them again; the credentials are
        // derived anew each time and can be moved.
        outcome = co_await sign_in_adopting(context, host, pool, device_name, server_url,
                                            std::move(credentials.email),
                                            std::move(credentials.auth_hash),
                                            std::move(credentials.master_key), std::move(adopting));
        // Success, a demand for a code, a rate limit or a network failure all end the loop: other
        // costs would not change them.
        if (outcome || outcome.error().kind() != CoreError::Kind::WrongPassword) break;
        // With two sets of costs, the first refusal is kept at i = 0 and returned at i = 1. With
        // one set, both happen in the same pass.
        if (!first_refusal) first_refusal = outcome.error();
        // Refused every way: the service's answer to the first costs is told.
        if (i + 1 == costs.size()) co_return std::unexpected(std::move(*first_refusal));
        common::log_info(
            "Sign-in refused with the stored key-derivation costs; trying the costs a "
            "password change sets");
    }
    co_return outcome;
}

boost::asio::awaitable<CoreResult<SignedIn>> sign_in_again(const AccountContext& context,
                                                           AccountHost& host,
                                                           boost::asio::thread_pool& pool,
                                                           common::SecretString password,
                                                           const SafetySnapshot& snapshot) {
    // The built-in address serves when the vault is locked, or has no stored address or one that
    // cannot be read. A locked vault is then refused by sign_in_with_password itself.
    std::string server_url = rest::builtin_api_base();
    if (context.session->is_unlocked()) {
        auto stored = context.session->with_db(
            [](storage::Database& db) { return db.get_setting(kCloudServerUrlKey); });
        // Keeps an account on the server it was using, so signing in again does not move it to the
        // built-in one.
        if (stored && *stored && !(*stored)->empty()) server_url = std::move(**stored);
    }
    co_return co_await sign_in_with_password(context, host, pool, std::move(server_url),
                                             std::move(password), std::nullopt, snapshot);
}

}  // namespace corvane::core::account
