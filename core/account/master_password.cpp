/*
 * Changes the master password of a cloud account at the service and on this device.
 * `change_master_password` runs the whole flow: it proves the old password, derives the new keys,
 * reseals the key material, uploads the items and commits. The device re-keys its own vault only
 * after a sign-in with the new proof has succeeded, so a failure before the commit leaves the
 * local files as they were. The key derivations, requests and database work run on the thread
 * pool, and results travel between the steps in small structs. The functions at the end send one
 * request of the same exchange each, and every entry point takes the same mutex.
 */
#include "core/account/master_password.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "common/async/async_mutex.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/credentials.hpp"
#include "core/password/strength.hpp"
#include "core/rest/api.hpp"
#include "core/rest/master_password.hpp"
#include "core/rest/transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/db_key.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/kek.hpp"
#include "crypto/keys.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {

namespace sp = sync_protocol;

constexpr std::string_view kNoSecretKey = "SecretKey not found in Keychain";
constexpr std::string_view kInvalidSecretKey = "Invalid SecretKey: ";
// The answer when `try_lock` on the shared mutex fails: a second caller is refused at once and
// does not queue behind a change that may take long.
constexpr std::string_view kBusy = "A master password change is already in progress";

// The caller gets a configuration of its own, so all later requests of one operation use the
// server address and access token read here.
CoreResult<sync::SyncConfig> require_cfg(const AccountContext& context) {
    auto cfg = context.sync->get_config();
    if (!cfg) return std::unexpected(CoreError::other("Cloud sync not configured"));
    return std::move(*cfg);
}

// Lower-case hexadecimal in a buffer that wipes itself.
common::SecretString hex_secret(std::span<const std::uint8_t> bytes) {
    std::string text = common::hex_encode(bytes);
    common::SecretString out(text);
    // `hex_encode` answers an ordinary string, which would leave the digits in freed memory. The
    // wipe has to come after the copy into `out`.
    common::secure_wipe(text.data(), text.size());
    return out;
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are the first bytes of
// characters. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the result is
// 1. Malformed UTF-8 is not detected.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The rule a new master password meets at registration, checked before any derivation.
CoreResult<void> check_new_password(std::string_view password) {
    // An empty password would fail the length check as well; testing it first gives it a message
    // of its own.
    if (password.empty())
        return std::unexpected(
            CoreError::invalid_argument("New master password must not be empty"));
    // The length is in code points, not bytes: nine two-byte letters take 18 bytes but count as 9.
    if (code_points(password) < kMinMasterPasswordLength)
        return std::unexpected(
            CoreError::invalid_argument("New master password must be at least 10 characters"));
    // The strength estimate comes last, so it runs only on passwords that are long enough.
    if (core::password::evaluate_strength(password).score < kMinMasterPasswordScore)
        return std::unexpected(CoreError::invalid_argument("New master password is too weak"));
    return {};
}

// Steps 6.1 and 6.2: the old password proven against the account file and everything
// the new password derives.
struct ChangeKeys {
    // The account file as loaded, still with the old costs and the old sealing; the new file
    // starts as a copy of it.
    AccountMeta meta;
    // The costs `new_master_key` was derived with. They must be stored wherever
    // `new_enc_symmetric_key` is stored, since that blob opens only with a key derived at these
    // costs.
    crypto::KdfParams kdf;
    crypto::MasterKey new_master_key;
    // Both database keys are kept because the local step is given the old and the new one
    // together.
    crypto::DatabaseKey old_db_key;
    crypto::DatabaseKey new_db_key;
    common::SecretString old_auth_hash;
    // The SHA-256 of the new proof's hexadecimal text, not the proof itself; the new proof first
    // goes out with the confirmation sign-in.
    std::string new_auth_hash_doubled;
    crypto::SealedBlob new_enc_symmetric_key;
};

// Works from the account file and the stored Secret Key and writes nothing, so any failure can
// simply be returned. It derives a master key twice, once for each password, which is why the
// caller runs it on the pool.
CoreResult<ChangeKeys> derive_material(const AccountContext& context, std::string_view old_password,
                                       std::string_view new_password) {
    // verify_old_password
    auto meta = context.store().load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
    auto secret_key = stored_secret_key(context, meta->email, kNoSecretKey, kInvalidSecretKey);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    // The old password is tried with the costs in the account file, because the symmetric key was
    // sealed under a master key derived with exactly those.
    auto old_master =
        context.derive_master_key(old_password, *secret_key, meta->email, meta->kdf_params);
    if (!old_master)
        return std::unexpected(CoreError::other("KDF old: " + old_master.error().message()));
    // This is the password check: a wrong password derives another master key, and the sealed
    // symmetric key does not open with it. Only success matters here, so the opened key is
    // dropped. Any other decryption failure, such as a damaged blob, gives the same answer.
    if (!crypto::SymmetricKey::decrypt_with(*old_master, meta->enc_symmetric_key))
        return std::unexpected(CoreError::wrong_password("old master password incorrect"));
    ChangeKeys out;
    out.meta = std::move(*meta);
    // Refers into `out.meta` and so is taken after the move; `meta->email` must not be read from
    // here on.
    const std::string& email = out.meta.email;
    // The database key comes from the password, the Secret Key and the e-mail without the stored
    // costs, so it changes with the password but not when only the costs are raised.
    out.old_db_key = crypto::derive_db_key(old_password, secret_key->bytes(), email);

    // derive_new_material
    auto again = stored_secret_key(context, email, kNoSecretKey, kInvalidSecretKey);
    if (!again) return std::unexpected(std::move(again.error()));
    // The new master key uses the raised costs, so a password change also lifts an account made
    // with lower ones.
    out.kdf = raised_costs(out.meta.kdf_params);
    auto new_master = context.derive_master_key(new_password, *again, email, out.kdf);
    if (!new_master)
        return std::unexpected(CoreError::other("KDF new: " + new_master.error().message()));
    out.old_auth_hash = hex_secret(crypto::derive_auth_hash(*old_master).bytes());
    {
        // The inner scope ends the life of the readable new proof as soon as its hash has been
        // taken.
        const common::SecretString new_hash =
            hex_secret(crypto::derive_auth_hash(*new_master).bytes());
        const auto text = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(new_hash.data()), new_hash.size());
        // The hash runs over the hexadecimal characters, not the raw bytes they stand for; hashing
        // the raw bytes would give a different value. The result is again written as hexadecimal,
        // 64 characters for the 32 bytes of SHA-256.
        out.new_auth_hash_doubled = common::hex_encode(crypto::sha256({text}).bytes());
    }
    // The symmetric key itself stays the same and only its sealing changes: it is opened with the
    // old master key and sealed with the new one.
    auto symmetric = crypto::SymmetricKey::decrypt_with(*old_master, out.meta.enc_symmetric_key);
    if (!symmetric)
        return std::unexpected(
            CoreError::other("old symmetric_key decrypt: " + symmetric.error().message()));
    auto sealed = symmetric->encrypt_with(*new_master);
    if (!sealed)
        return std::unexpected(
            CoreError::other("symmetric_key rewrap: " + sealed.error().message()));
    out.new_enc_symmetric_key = std::move(*sealed);
    out.new_db_key = crypto::derive_db_key(new_password, again->bytes(), email);
    // Moved last, because the new proof and the new sealing above still read `new_master`.
    out.new_master_key = std::move(*new_master);
    return out;
}

// Step 7: the vault key and both sharing secret keys sealed for the new master key.
struct Rewrapped {
    crypto::SealedBlob vault_key;
    crypto::SealedBlob share_ed25519_sk;
    crypto::SealedBlob share_x25519_sk;
};

// The vault key is wrapped directly under the master key, while the two sharing keys are encrypted
// under a key derived from it. The result is complete or an error; a partial set is never
// returned. The public keys and the key generation in `keys` need no resealing and are not
// touched.
CoreResult<Rewrapped> rewrap_for_new_master_key(const crypto::MasterKey& master,
                                                const session::V1KeyMaterial& keys) {
    auto vault = keys.vault_key.wrap(master);
    if (!vault)
        return std::unexpected(CoreError::other("vault_key rewrap: " + vault.error().message()));
    auto kek = crypto::derive_share_sk_wrap_kek(master);
    if (!kek)
        return std::unexpected(CoreError::other("kek_share derive: " + kek.error().message()));
    auto ed = crypto::aead::encrypt(*kek, keys.share_ed25519_sk.bytes());
    if (!ed)
        return std::unexpected(CoreError::other("share ed sk rewrap: " + ed.error().message()));
    auto x = crypto::aead::encrypt(*kek, keys.share_x25519_sk.bytes());
    if (!x) return std::unexpected(CoreError::other("share x sk rewrap: " + x.error().message()));
    return Rewrapped{.vault_key = std::move(*vault),
                     .share_ed25519_sk = std::move(*ed),
                     .share_x25519_sk = std::move(*x)};
}

// Turns malformed text into invalid_argument before a request is made, so only a parsed UUID is
// passed on or built into a URL.
CoreResult<common::Uuid> parse_session_id(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id)
        return std::unexpected(
            CoreError::invalid_argument("Invalid UUID: " + std::string(id.error())));
    return *id;
}

// The items to upload: every row with an item key (items of the oldest format have none
// and keep their sealing).
std::vector<sp::ReencryptedItem> reencrypted_items(std::vector<storage::VaultItemRecord> rows) {
    std::vector<sp::ReencryptedItem> upload;
    for (auto& record : rows) {
        // Rows skipped here are also missing from the count announced to the service: of 12 rows
        // with 3 lacking an item key, 9 are uploaded and 9 are expected.
        if (!record.enc_item_key) continue;
        upload.push_back(sp::ReencryptedItem{.item_id = record.id,
                                             .data = std::move(record.data),
                                             .enc_item_key = std::move(*record.enc_item_key)});
    }
    return upload;
}

// The service's change session from init to the last batch; the commit is the caller's.
// A failed batch is followed by an abort, as a courtesy: the batch's failure is what the
// caller is told.
boost::asio::awaitable<CoreResult<common::Uuid>> upload_change(
    const rest::Transport& client, boost::asio::thread_pool& pool, const sync::SyncConfig& cfg,
    const sp::MasterPasswordChangeInitRequest& init_body, std::vector<sp::ReencryptedItem> upload) {
    // `base` and `token` look into `cfg`, and the other parameters are references too. The caller
    // must keep them all alive until this coroutine ends, which it does by awaiting it directly.
    const std::string& base = cfg.server_url;
    const std::string_view token = cfg.access_token.view();
    auto opened = co_await on_pool(
        pool, [&] { return rest::init_master_password_change(client, base, token, init_body); });
    // Without an answer there is no change id yet, so there is nothing to abort.
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const common::Uuid change = opened->session_id;

    // The loop advances by `size`, so the limit taken from the service's answer has to come out of
    // this call as a positive number.
    const auto size =
        static_cast<std::size_t>(rest::effective_batch_limit(opened->upload_batch_limit));
    // With 250 items and a size of 100 the batches are 0 to 99, 100 to 199 and 200 to 249; `min`
    // shortens the last. With no items no batch is sent and the change goes straight to the
    // commit.
    for (std::size_t first = 0; first < upload.size(); first += size) {
        const auto last = std::min(upload.size(), first + size);
        sp::MasterPasswordChangeBatchRequest batch;
        // The items are moved out of `upload`, which avoids a second copy of the vault's data but
        // means that a batch cannot be rebuilt from it afterwards.
        batch.items.assign(std::make_move_iterator(upload.begin() + static_cast<long>(first)),
                           std::make_move_iterator(upload.begin() + static_cast<long>(last)));
        auto sent = co_await on_pool(pool, [&] {
            return rest::upload_master_password_batch(client, base, token, change, batch);
        });
        if (!sent) {
            auto aborted = co_await on_pool(pool, [&] {
                return rest::abort_master_password_change(client, base, token, change);
            });
            (void)aborted;  // best effort: the batch's failure is what the user is told
            co_return std::unexpected(std::move(sent.error()));
        }
    }
    co_return change;
}

// What the confirmation sign-in with the new proof found.
struct Confirmed {
    // The service's session for this device under the new password; none when the
    // account asks for a second factor first (the proof was taken all the same).
    std::optional<sp::LoginResponse> session;
    // Filled only when `session` is empty; the caller parks it with the sign-in that waits for the
    // code.
    common::SecretString pending_token;
};

// The service claims the commit: a sign-in with the new proof shows whether it holds.
// wrong_password when the service refuses it (the old password is still in force).
boost::asio::awaitable<CoreResult<Confirmed>> confirm_new_password(
    const AccountContext& context, boost::asio::thread_pool& pool, const std::string& base,
    const std::string& email, const crypto::MasterKey& new_master_key) {
    auto auth_hash = crypto::derive_auth_hash(new_master_key);
    auto login =
        co_await login_attempt(context, pool, std::nullopt, base, email, std::move(auth_hash));
    // The error goes on unchanged because the caller decides by its kind: wrong_password is a
    // definite refusal, anything else leaves the outcome open.
    if (!login) co_return std::unexpected(std::move(login.error()));
    // A login answer means the sign-in is complete. The other alternative, a demand for a second
    // factor, also confirms the new password.
    if (auto* session = std::get_if<sp::LoginResponse>(&*login))
        co_return Confirmed{.session = std::move(*session), .pending_token = {}};
    co_return Confirmed{
        .session = std::nullopt,
        .pending_token = std::move(std::get<TwoFactorDemand>(*login).pending_token)};
}

// Whether the service took the commit is unknown: the old password still opens this vault,
// and the next sign-in tells.
CoreError change_unconfirmed(const AccountContext& context, AccountHost& host,
                             const CoreError& cause) {
    forget_commit_sent(context.data_dir);
    // The reason is set before the host is told, so that it is already in place if the host reads
    // it during the call.
    set_cloud_reauth_reason(context, kReauthPasswordChangeInterrupted);
    host.cloud_reauth_required();
    return CoreError::reauth_required(std::string(kChangeUnconfirmed) + " (" + cause.message() +
                                      ")");
}

// The local part after the commit, under the session's database lock (the caller holds
// the backup lock).
boost::asio::awaitable<CoreResult<void>> apply_locally(const AccountContext& context,
                                                       boost::asio::thread_pool& pool,
                                                       const SafetySnapshot& snapshot,
                                                       const LocalChange& local) {
    const StepHook hook = context.password_change->step_hook();
    co_return co_await on_pool(pool, [&]() -> CoreResult<void> {
        // The whole change runs inside one `with_db` call, so the database lock is not released
        // between its steps. The captured references stay valid because the coroutine is suspended
        // until the pool has finished.
        return context.session->with_db([&](storage::Database& db) -> CoreResult<void> {
            auto done = apply_local_change(db, context.data_dir, local, snapshot, hook);
            if (!done) return std::unexpected(CoreError::other(std::move(done.error())));
            return {};
        });
    });
}

// The checks before anything is derived: the vault unlocked with its sharing keys, a
// cloud configuration, a new password that meets the rule.
struct ChangeStart {
    session::V1KeyMaterial keys;
    sync::SyncConfig cfg;
};

// The cheap conditions come first and a failure here has cost no key derivation. The lock state is
// tested before the keys, so a locked vault is reported as locked and not as lacking its keys.
CoreResult<ChangeStart> start_change(const AccountContext& context, std::string_view new_password) {
    auto& session = *context.session;
    if (!session.is_unlocked())
        return std::unexpected(
            CoreError::session_locked("Must be unlocked to change master password"));
    auto keys = session.get_v1_keys();
    if (!keys)
        return std::unexpected(
            CoreError::other("v1 keys not loaded \xE2\x80\x94 cloud-login again"));
    auto cfg = require_cfg(context);
    if (!cfg) return std::unexpected(std::move(cfg.error()));
    if (auto checked = check_new_password(new_password); !checked)
        return std::unexpected(std::move(checked.error()));
    // Key material and configuration leave as one value, so the flow works on what was read at the
    // start even if the session changes while it waits.
    return ChangeStart{.keys = std::move(*keys), .cfg = std::move(*cfg)};
}

}  // namespace

// Takes the larger value for each cost on its own, so no cost is ever lowered. If 65536 KB and 2
// iterations were stored and the defaults were 32768 KB and 3, the result would be 65536 KB and 3.
// The algorithm is the default one, whatever was stored.
crypto::KdfParams raised_costs(const crypto::KdfParams& stored) {
    const crypto::KdfParams defaults = crypto::new_account_costs();
    return {.algorithm = defaults.algorithm,
            .memory_kb = std::max(stored.memory_kb, defaults.memory_kb),
            .iterations = std::max(stored.iterations, defaults.iterations),
            .parallelism = std::max(stored.parallelism, defaults.parallelism)};
}

// The commit divides this function. Before it, an error means the device is unchanged. After it,
// the service may hold the new password, so each exit must tell apart refused, unknown and
// confirmed, and only the confirmed case re-keys the vault. The passwords are taken by value
// because the coroutine outlives the call that starts it.
boost::asio::awaitable<CoreResult<PasswordChanged>> change_master_password(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    const SafetySnapshot& snapshot, common::SecretString old_password,
    common::SecretString new_password) {
    // Held in the coroutine's frame until it ends, across every suspension, so the single-request
    // functions below are refused for the whole change too.
    auto held = context.password_change->mutex().try_lock();
    if (!held) co_return std::unexpected(CoreError::invalid_argument(std::string(kBusy)));
    auto start = start_change(context, new_password.view());
    if (!start) co_return std::unexpected(std::move(start.error()));

    // The closure takes over both passwords, so the pool's thread holds them and can clear them
    // the moment the derivation ends, whether it succeeded or not.
    auto derive = [&context, old_password = std::move(old_password),
                   new_password = std::move(new_password)]() mutable {
        auto derived = derive_material(context, old_password.view(), new_password.view());
        old_password.clear();
        new_password.clear();
        return derived;
    };
    auto derived = co_await on_pool(pool, std::move(derive));
    if (!derived) co_return std::unexpected(std::move(derived.error()));

    auto rewrap = [&derived, keys = std::move(start->keys)]() mutable {
        auto rewrapped = rewrap_for_new_master_key(derived->new_master_key, keys);
        // Replaces the secret keys with empty material as soon as they are resealed, not only when
        // the closure goes. `start->keys` has been moved from and must not be used again.
        keys = session::V1KeyMaterial();
        return rewrapped;
    };
    auto rewrapped = co_await on_pool(pool, std::move(rewrap));
    if (!rewrapped) co_return std::unexpected(std::move(rewrapped.error()));

    auto& session = *context.session;
    auto listed = co_await on_pool(pool, [&] {
        return session.with_db([](storage::Database& db) { return db.list_items(); });
    });
    if (!listed) co_return std::unexpected(CoreError::database_error(listed.error().message()));

    // Nothing has been sent yet; every failure so far left every store as it was.
    std::vector<sp::ReencryptedItem> upload = reencrypted_items(std::move(*listed));
    // Counted before `upload` is moved into the upload step. The same number is announced to the
    // service and reported in the result.
    const auto n = static_cast<std::int32_t>(upload.size());
    // The sealed keys and the costs are copied, not moved, because the new account file and the
    // result read them again below.
    const sp::MasterPasswordChangeInitRequest init_body{
        .old_auth_hash = std::move(derived->old_auth_hash),
        .new_auth_hash_doubled = derived->new_auth_hash_doubled,
        .new_enc_symmetric_key = derived->new_enc_symmetric_key,
        .new_enc_vault_key = rewrapped->vault_key,
        .new_enc_share_ed25519_sk = rewrapped->share_ed25519_sk,
        .new_enc_share_x25519_sk = rewrapped->share_x25519_sk,
        .new_kdf_params = derived->kdf,
        .items_expected = n};
    const rest::Transport& client = *context.transport;
    const std::string& base = start->cfg.server_url;
    auto uploaded = co_await upload_change(client, pool, start->cfg, init_body, std::move(upload));
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));

    // Starting from the loaded file keeps every field that the password does not affect.
    LocalChange local{.new_meta = derived->meta,
                      .old_db_key = derived->old_db_key,
                      .new_db_key = derived->new_db_key};
    local.new_meta.enc_symmetric_key = derived->new_enc_symmetric_key;
    local.new_meta.kdf_params = derived->kdf;
    // The database key changes with the password, so a kept copy of the old one would not open the
    // re-keyed vault. Both biometric fields are emptied together.
    local.new_meta.biometric_enc_symmetric_key.reset();
    local.new_meta.biometric_enc_db_key.reset();

    // Recorded before the commit goes: a stop from here on leaves a start-up that knows
    // the service may hold the new password while this device holds the old one.
    const StepHook hook = context.password_change->step_hook();
    // Without the record a later start could not tell that a commit had gone out, so a failed
    // write stops the change before sending.
    if (auto recorded = record_commit_sent(context.data_dir, local.new_meta); !recorded)
        co_return std::unexpected(
            CoreError::other("Record master password change: " + recorded.error()));
    if (hook) {
        if (auto injected = hook(Step::Send)) {
            // Nothing has been sent at this step, so the record would be untrue and is taken back.
            forget_commit_sent(context.data_dir);
            co_return std::unexpected(CoreError::other(std::move(*injected)));
        }
    }
    const std::string_view token = start->cfg.access_token.view();
    auto committed = co_await on_pool(
        pool, [&] { return rest::send_master_password_commit(client, base, token, *uploaded); });
    if (!committed) {
        // Refused: nothing changed at the service, nothing here. A gateway's 502 or 504
        // says only that it heard no answer from the service, which may have taken it.
        const auto& failure = committed.error();
        // A 409, for instance, is a plain refusal: the record is dropped and the service's own
        // error returned. A 504, or a failure that is not a status, goes on to
        // `change_unconfirmed`.
        if (failure.failure == rest::EndpointFailure::Status && failure.status != 502 &&
            failure.status != 504) {
            forget_commit_sent(context.data_dir);
            co_return std::unexpected(std::move(committed.error().error));
        }
        // No answer, or one that does not read: the service may have taken it.
        co_return std::unexpected(change_unconfirmed(context, host, committed.error().error));
    }
    if (hook) {
        // Unlike the hook before sending, this exit keeps the record: the commit has been
        // answered, and the next start has to find that out.
        if (auto injected = hook(Step::Confirm))
            co_return std::unexpected(CoreError::other(std::move(*injected)));
    }

    // The answer alone is a claim: the new proof must sign in before this device re-keys.
    auto confirmed = co_await confirm_new_password(context, pool, base, local.new_meta.email,
                                                   derived->new_master_key);
    if (!confirmed) {
        // Only this kind proves that the old password is still in force. A lost connection during
        // the sign-in, for example, says nothing about the commit and is treated as unconfirmed.
        if (confirmed.error().kind() == CoreError::Kind::WrongPassword) {
            forget_commit_sent(context.data_dir);
            common::log_warn(
                "Master password change: the service answered the commit but "
                "refuses the new password; the old keys are kept");
            co_return std::unexpected(CoreError::other(std::string(kChangeNotTaken)));
        }
        co_return std::unexpected(change_unconfirmed(context, host, confirmed.error()));
    }

    // Taken before the database lock inside `apply_locally`; code that needs both must keep this
    // order. The guard lives until the function returns, so whoever else wants the backup lock
    // also waits while the cloud session is set up.
    auto backup_guard = co_await context.backup_lock->lock();
    auto applied = co_await apply_locally(context, pool, snapshot, local);
    forget_commit_sent(context.data_dir);
    // The service has signed every device out, this one too; its confirmation sign-in is
    // this device's new session. When that waits for a code, a lock first (the window
    // locks itself after a change) must leave the next unlock asking for the code, not for
    // a new sign-in.
    if (applied && !confirmed->session)
        host.cloud_session_replaced();
    else
        host.cloud_reauth_required();
    // The service already uses the new password and there is no way back, so the user is sent to a
    // new sign-in instead of being told that the change failed.
    if (!applied) {
        co_return std::unexpected(CoreError::reauth_required(
            "Cloud password changed, but local encrypted storage could not be updated (" +
            applied.error().message() +
            "). Re-authenticate with the new password and Secret Key."));
    }
    // Taken after the re-keying and the notice to the host, so the generation used below is the
    // one in force now.
    const auto snapshot_now = session.session_snapshot();
    const auto captured = CloudSessionContext::capture(snapshot_now, *context.sync);
    // Either branch gives `new_master_key` away. In the parked sign-in the proof is derived before
    // the move, which holds because the fields of a braced list are initialised in order.
    if (confirmed->session) {
        auto established =
            co_await establish_cloud_session(context, host, pool, std::move(*confirmed->session),
                                             base, std::move(derived->new_master_key), captured);
        // Only logged: the password has changed at the service and here, so a missing cloud
        // session must not turn the result into a failure.
        if (!established)
            common::log_warn("Cloud session after the master password change not established: " +
                             common::log_escape(established.error().message()));
    } else {
        // The window asks for the code; the sign-in with the new password then continues.
        context.pending_sign_in->park(
            {.server_url = base,
             .email = local.new_meta.email,
             .auth_hash = crypto::derive_auth_hash(derived->new_master_key),
             .master_key = std::move(derived->new_master_key),
             .pending_token = std::move(confirmed->pending_token),
             .device_name = std::nullopt,
             .session_generation = snapshot_now.generation,
             .adoption = std::nullopt});
        // Called after the sign-in is parked, so that a window which reacts at once finds it
        // waiting.
        host.second_factor_needed();
    }
    const auto& vault_key = rewrapped->vault_key;
    // Reached also when the cloud session is missing or still waits for a code: the result speaks
    // of the password, not of the sign-in.
    co_return PasswordChanged{.email = local.new_meta.email,
                              .items_uploaded = n,
                              .key_generation = committed->key_generation,
                              .new_enc_vault_key = {vault_key.begin(), vault_key.end()},
                              .new_revision = committed->new_revision,
                              .stale_emergency_grants = static_cast<std::int32_t>(
                                  committed->stale_emergency_contact_ids.size())};
}

// Sends the caller's request as it stands, without deriving or storing anything here. The mutex
// covers this one request and is released when it ends; it does not stay held until the commit.
boost::asio::awaitable<CoreResult<sp::MasterPasswordChangeInitResponse>>
master_password_change_init(const AccountContext& context, boost::asio::thread_pool& pool,
                            sp::MasterPasswordChangeInitRequest request) {
    auto held = context.password_change->mutex().try_lock();
    if (!held) co_return std::unexpected(CoreError::invalid_argument(std::string(kBusy)));
    auto cfg = require_cfg(context);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    co_return co_await on_pool(pool, [&] {
        return rest::init_master_password_change(*context.transport, cfg->server_url,
                                                 cfg->access_token.view(), request);
    });
}

boost::asio::awaitable<CoreResult<sp::MasterPasswordChangeBatchResponse>>
master_password_change_batch(const AccountContext& context, boost::asio::thread_pool& pool,
                             std::string session_id, sp::MasterPasswordChangeBatchRequest request) {
    auto held = context.password_change->mutex().try_lock();
    if (!held) co_return std::unexpected(CoreError::invalid_argument(std::string(kBusy)));
    auto cfg = require_cfg(context);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    // Parsed after the lock and the configuration, so a busy or unconfigured state is reported
    // before a malformed id.
    auto id = parse_session_id(session_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return co_await on_pool(pool, [&] {
        return rest::upload_master_password_batch(*context.transport, cfg->server_url,
                                                  cfg->access_token.view(), *id, request);
    });
}

// Sends the commit alone: no record is written, no sign-in confirms it and the local vault is not
// re-keyed, unlike in `change_master_password`.
boost::asio::awaitable<CoreResult<sp::MasterPasswordChangeCommitResponse>>
master_password_change_commit(const AccountContext& context, boost::asio::thread_pool& pool,
                              std::string session_id) {
    auto held = context.password_change->mutex().try_lock();
    if (!held) co_return std::unexpected(CoreError::invalid_argument(std::string(kBusy)));
    auto cfg = require_cfg(context);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto id = parse_session_id(session_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return co_await on_pool(pool, [&] {
        return rest::commit_master_password_change(*context.transport, cfg->server_url,
                                                   cfg->access_token.view(), *id);
    });
}

boost::asio::awaitable<CoreResult<void>> master_password_change_abort(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string session_id) {
    auto held = context.password_change->mutex().try_lock();
    if (!held) co_return std::unexpected(CoreError::invalid_argument(std::string(kBusy)));
    auto cfg = require_cfg(context);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto id = parse_session_id(session_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The answer must be JSON of some kind, though its content is not used.
    const std::string url = rest::join_url(
        cfg->server_url, "/auth/master-password/change/" + id->to_string() + "/abort");
    auto answer = co_await on_pool(pool, [&] {
        // Posts an empty JSON object as the body. Reading the answer as a general JSON value
        // accepts any content but still fails on text that is not JSON.
        return rest::post_json<common::json::Value>(
            *context.transport, url, cfg->access_token.view(), common::json::Value::object());
    });
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return CoreResult<void>{};
}

}  // namespace corvane::core::account
