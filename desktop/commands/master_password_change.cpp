#include "desktop/commands/master_password_change.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/async_mutex.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "core/account/account_store.hpp"
#include "core/password/strength.hpp"
#include "core/rest/api.hpp"
#include "core/rest/master_password.hpp"
#include "core/session/session_handle.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/db_key.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kek.hpp"
#include "crypto/keys.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/os/biometric.hpp"
#include "desktop/os/keychain.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "storage/database.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

constexpr std::string_view kNoSecretKey = "SecretKey not found in Keychain";
constexpr std::string_view kInvalidSecretKey = "Invalid SecretKey: ";
constexpr std::string_view kBusy = "A master password change is already in progress";

// One change at a time in the process: two would each rekey the vault and replace the
// account file under keys the other does not know.
common::async::AsyncMutex& change_mutex() {
    static common::async::AsyncMutex mutex;
    return mutex;
}

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
password_change::StepHook& hook_slot() {
    static password_change::StepHook hook;
    return hook;
}
password_change::StepHook current_hook() {
    std::lock_guard lock(hook_mutex());
    return hook_slot();
}

AppResult<core::sync::SyncConfig> require_cfg(AppState& state) {
    auto cfg = state.sync_manager()->get_config();
    if (!cfg) return std::unexpected(AppError::internal("Cloud sync not configured"));
    return std::move(*cfg);
}

// Lower-case hexadecimal in a buffer that wipes itself.
common::SecretString hex_secret(std::span<const std::uint8_t> bytes) {
    std::string text = common::hex_encode(bytes);
    common::SecretString out(text);
    common::secure_wipe(text.data(), text.size());
    return out;
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The rule a new master password meets at registration, checked before any derivation.
AppResult<void> check_new_password(std::string_view password) {
    if (password.empty())
        return std::unexpected(AppError::invalid_input("New master password must not be empty"));
    if (code_points(password) < kMinMasterPasswordLength)
        return std::unexpected(
            AppError::invalid_input("New master password must be at least 10 characters"));
    if (core::password::evaluate_strength(password).score < kMinMasterPasswordScore)
        return std::unexpected(AppError::invalid_input("New master password is too weak"));
    return {};
}

// The costs are never lowered: an account that chose more than the defaults keeps them.
crypto::KdfParams new_costs(const crypto::KdfParams& stored) {
    const crypto::KdfParams defaults;
    return {.algorithm = defaults.algorithm,
            .memory_kb = std::max(stored.memory_kb, defaults.memory_kb),
            .iterations = std::max(stored.iterations, defaults.iterations),
            .parallelism = std::max(stored.parallelism, defaults.parallelism)};
}

// Steps 6.1 and 6.2: the old password proven against the account file and everything
// the new password derives.
struct Derived {
    core::account::AccountMeta meta;
    crypto::KdfParams kdf;
    crypto::MasterKey new_master_key;
    crypto::DatabaseKey old_db_key;
    crypto::DatabaseKey new_db_key;
    common::SecretString old_auth_hash;
    std::string new_auth_hash_doubled;
    crypto::SealedBlob new_enc_symmetric_key;
};

AppResult<Derived> derive_material(AppState& state, std::string_view old_password,
                                   std::string_view new_password) {
    const SecretKeySource source = secret_key_source(state);
    // verify_old_password
    auto meta = core::account::AccountStore(state.data_dir()).load();
    if (!meta) return std::unexpected(AppError::internal(std::move(meta.error())));
    auto secret_key = stored_secret_key(source, meta->email, kNoSecretKey, kInvalidSecretKey);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    auto old_master = crypto::derive_master_key_with_params(old_password, secret_key->bytes(),
                                                            meta->email, meta->kdf_params);
    if (!old_master)
        return std::unexpected(AppError::internal("KDF old: " + old_master.error().message()));
    if (!crypto::SymmetricKey::decrypt_with(*old_master, meta->enc_symmetric_key))
        return std::unexpected(AppError::wrong_password("old master password incorrect"));
    Derived out;
    out.meta = std::move(*meta);
    const std::string& email = out.meta.email;
    out.old_db_key = crypto::derive_db_key(old_password, secret_key->bytes(), email);

    // derive_new_material
    auto again = stored_secret_key(source, email, kNoSecretKey, kInvalidSecretKey);
    if (!again) return std::unexpected(std::move(again.error()));
    out.kdf = new_costs(out.meta.kdf_params);
    auto new_master =
        crypto::derive_master_key_with_params(new_password, again->bytes(), email, out.kdf);
    if (!new_master)
        return std::unexpected(AppError::internal("KDF new: " + new_master.error().message()));
    out.old_auth_hash = hex_secret(crypto::derive_auth_hash(*old_master).bytes());
    {
        const common::SecretString new_hash =
            hex_secret(crypto::derive_auth_hash(*new_master).bytes());
        const auto text = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(new_hash.data()), new_hash.size());
        out.new_auth_hash_doubled = common::hex_encode(crypto::sha256({text}).bytes());
    }
    auto symmetric = crypto::SymmetricKey::decrypt_with(*old_master, out.meta.enc_symmetric_key);
    if (!symmetric)
        return std::unexpected(
            AppError::internal("old symmetric_key decrypt: " + symmetric.error().message()));
    auto sealed = symmetric->encrypt_with(*new_master);
    if (!sealed)
        return std::unexpected(
            AppError::internal("symmetric_key rewrap: " + sealed.error().message()));
    out.new_enc_symmetric_key = std::move(*sealed);
    out.new_db_key = crypto::derive_db_key(new_password, again->bytes(), email);
    out.new_master_key = std::move(*new_master);
    return out;
}

// Step 7: the vault key and both sharing secret keys sealed for the new master key.
struct Rewrapped {
    crypto::SealedBlob vault_key;
    crypto::SealedBlob share_ed25519_sk;
    crypto::SealedBlob share_x25519_sk;
};

AppResult<Rewrapped> rewrap_for_new_master_key(const crypto::MasterKey& master,
                                               const core::session::V1KeyMaterial& keys) {
    auto vault = keys.vault_key.wrap(master);
    if (!vault)
        return std::unexpected(AppError::internal("vault_key rewrap: " + vault.error().message()));
    auto kek = crypto::derive_share_sk_wrap_kek(master);
    if (!kek)
        return std::unexpected(AppError::internal("kek_share derive: " + kek.error().message()));
    auto ed = crypto::aead::encrypt(*kek, keys.share_ed25519_sk.bytes());
    if (!ed)
        return std::unexpected(AppError::internal("share ed sk rewrap: " + ed.error().message()));
    auto x = crypto::aead::encrypt(*kek, keys.share_x25519_sk.bytes());
    if (!x) return std::unexpected(AppError::internal("share x sk rewrap: " + x.error().message()));
    return Rewrapped{.vault_key = std::move(*vault),
                     .share_ed25519_sk = std::move(*ed),
                     .share_x25519_sk = std::move(*x)};
}

template <class T>
AppResult<T> converted(core::CoreResult<T>&& result) {
    if (!result) return std::unexpected(AppError::from(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

AppResult<common::Uuid> parse_session_id(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AppError::from_uuid(id.error()));
    return *id;
}

}  // namespace

void set_local_step_hook_for_testing(password_change::StepHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

boost::asio::awaitable<AppResult<MasterPasswordChangeResult>> master_password_change(
    Shell& shell, AppState& state, common::SecretString old_password,
    common::SecretString new_password) {
    auto held = change_mutex().try_lock();
    if (!held) co_return std::unexpected(AppError::invalid_input(std::string(kBusy)));
    auto& session = *state.session();
    if (!session.is_unlocked())
        co_return std::unexpected(
            AppError::session_locked("Must be unlocked to change master password"));
    auto keys = session.get_v1_keys();
    if (!keys)
        co_return std::unexpected(
            AppError::internal("v1 keys not loaded \xE2\x80\x94 cloud-login again"));
    auto cfg = require_cfg(state);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    if (auto checked = check_new_password(new_password.view()); !checked)
        co_return std::unexpected(std::move(checked.error()));

    auto derive = [&state, old_password = std::move(old_password),
                   new_password = std::move(new_password)]() mutable {
        auto derived = derive_material(state, old_password.view(), new_password.view());
        old_password.clear();
        new_password.clear();
        return derived;
    };
    auto derived = co_await on_blocking_pool(std::move(derive));
    if (!derived) co_return std::unexpected(std::move(derived.error()));

    auto rewrap = [&derived, keys = std::move(*keys)]() mutable {
        auto rewrapped = rewrap_for_new_master_key(derived->new_master_key, keys);
        keys = core::session::V1KeyMaterial();
        return rewrapped;
    };
    auto rewrapped = co_await on_blocking_pool(std::move(rewrap));
    if (!rewrapped) co_return std::unexpected(std::move(rewrapped.error()));

    auto listed = co_await on_blocking_pool(
        [&] { return session.with_db([](storage::Database& db) { return db.list_items(); }); });
    if (!listed) co_return std::unexpected(AppError::database_error(listed.error().message()));

    // Nothing has been sent yet; every failure so far left every store as it was.
    std::vector<sp::ReencryptedItem> upload;
    for (auto& record : *listed) {
        if (!record.enc_item_key) continue;  // items of the oldest format
        upload.push_back(sp::ReencryptedItem{.item_id = record.id,
                                             .data = std::move(record.data),
                                             .enc_item_key = std::move(*record.enc_item_key)});
    }
    const auto n = static_cast<std::int32_t>(upload.size());

    const rest::Transport& client = *state.http_client();
    const std::string& base = cfg->server_url;
    const std::string_view token = cfg->access_token.view();
    const sp::MasterPasswordChangeInitRequest init_body{
        .old_auth_hash = std::move(derived->old_auth_hash),
        .new_auth_hash_doubled = derived->new_auth_hash_doubled,
        .new_enc_symmetric_key = derived->new_enc_symmetric_key,
        .new_enc_vault_key = rewrapped->vault_key,
        .new_enc_share_ed25519_sk = rewrapped->share_ed25519_sk,
        .new_enc_share_x25519_sk = rewrapped->share_x25519_sk,
        .new_kdf_params = derived->kdf,
        .items_expected = n};
    auto opened = co_await on_blocking_pool(
        [&] { return rest::init_master_password_change(client, base, token, init_body); });
    if (!opened) co_return std::unexpected(AppError::from(std::move(opened.error())));
    const common::Uuid change = opened->session_id;

    const auto size =
        static_cast<std::size_t>(rest::effective_batch_limit(opened->upload_batch_limit));
    for (std::size_t first = 0; first < upload.size(); first += size) {
        const auto last = std::min(upload.size(), first + size);
        sp::MasterPasswordChangeBatchRequest batch;
        batch.items.assign(std::make_move_iterator(upload.begin() + static_cast<long>(first)),
                           std::make_move_iterator(upload.begin() + static_cast<long>(last)));
        auto sent = co_await on_blocking_pool(
            [&] { return rest::upload_master_password_batch(client, base, token, change, batch); });
        if (!sent) {
            auto aborted = co_await on_blocking_pool(
                [&] { return rest::abort_master_password_change(client, base, token, change); });
            (void)aborted;  // best effort: the batch's failure is what the user is told
            co_return std::unexpected(AppError::from(std::move(sent.error())));
        }
    }

    auto committed = co_await on_blocking_pool(
        [&] { return rest::commit_master_password_change(client, base, token, change); });
    if (!committed) co_return std::unexpected(AppError::from(std::move(committed.error())));

    auto backup_guard = co_await state.backup_lock()->lock();
    password_change::LocalChange local{.new_meta = derived->meta,
                                       .old_db_key = derived->old_db_key,
                                       .new_db_key = derived->new_db_key};
    local.new_meta.enc_symmetric_key = derived->new_enc_symmetric_key;
    local.new_meta.kdf_params = derived->kdf;
    local.new_meta.biometric_enc_symmetric_key.reset();
    local.new_meta.biometric_enc_db_key.reset();
    const password_change::StepHook hook = current_hook();
    auto applied = co_await on_blocking_pool([&]() -> core::CoreResult<void> {
        return session.with_db([&](storage::Database& db) -> std::expected<void, core::CoreError> {
            auto done = password_change::apply_local_change(db, state.data_dir(), local, hook);
            if (!done) return std::unexpected(core::CoreError::other(std::move(done.error())));
            return {};
        });
    });
    // The service has signed every device out: this one signs in again with the new password.
    mark_cloud_reauth_required(state);
    if (!applied) {
        co_return std::unexpected(AppError::reauth_required(
            "Cloud password changed, but local encrypted storage could not be updated (" +
            applied.error().message() +
            "). Re-authenticate with the new password and Secret Key."));
    }
    if (const auto& biometric = state.biometric()) {
        // Its sealed copies left the account file with the change; a stale key only waits.
        (void)biometric->delete_key(os::kKeychainService, local.new_meta.email);
    }
    shell.emit("master-password-changed", "null");
    common::log_info("Master password changed; older backups still open with the old password");
    co_return MasterPasswordChangeResult{
        .items_uploaded = n,
        .key_generation = committed->key_generation,
        .new_enc_vault_key_b64 = common::base64_encode(rewrapped->vault_key),
        .new_revision = committed->new_revision};
}

boost::asio::awaitable<AppResult<sp::MasterPasswordChangeInitResponse>>
master_password_change_init_raw(AppState& state, sp::MasterPasswordChangeInitRequest req) {
    auto held = change_mutex().try_lock();
    if (!held) co_return std::unexpected(AppError::invalid_input(std::string(kBusy)));
    auto cfg = require_cfg(state);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto answer = co_await on_blocking_pool([&] {
        return rest::init_master_password_change(*state.http_client(), cfg->server_url,
                                                 cfg->access_token.view(), req);
    });
    co_return converted(std::move(answer));
}

boost::asio::awaitable<AppResult<sp::MasterPasswordChangeBatchResponse>>
master_password_change_batch_raw(AppState& state, std::string session_id,
                                 sp::MasterPasswordChangeBatchRequest req) {
    auto held = change_mutex().try_lock();
    if (!held) co_return std::unexpected(AppError::invalid_input(std::string(kBusy)));
    auto cfg = require_cfg(state);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto id = parse_session_id(session_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto answer = co_await on_blocking_pool([&] {
        return rest::upload_master_password_batch(*state.http_client(), cfg->server_url,
                                                  cfg->access_token.view(), *id, req);
    });
    co_return converted(std::move(answer));
}

boost::asio::awaitable<AppResult<sp::MasterPasswordChangeCommitResponse>>
master_password_change_commit_raw(AppState& state, std::string session_id) {
    auto held = change_mutex().try_lock();
    if (!held) co_return std::unexpected(AppError::invalid_input(std::string(kBusy)));
    auto cfg = require_cfg(state);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto id = parse_session_id(session_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto answer = co_await on_blocking_pool([&] {
        return rest::commit_master_password_change(*state.http_client(), cfg->server_url,
                                                   cfg->access_token.view(), *id);
    });
    co_return converted(std::move(answer));
}

boost::asio::awaitable<AppResult<void>> master_password_change_abort(AppState& state,
                                                                     std::string session_id) {
    auto held = change_mutex().try_lock();
    if (!held) co_return std::unexpected(AppError::invalid_input(std::string(kBusy)));
    auto cfg = require_cfg(state);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto id = parse_session_id(session_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The answer must be JSON of some kind, though its content is not used.
    const std::string url = rest::join_url(
        cfg->server_url, "/auth/master-password/change/" + id->to_string() + "/abort");
    auto answer = co_await on_blocking_pool([&] {
        return rest::post_json<common::json::Value>(
            *state.http_client(), url, cfg->access_token.view(), common::json::Value::object());
    });
    if (!answer) co_return std::unexpected(AppError::from(std::move(answer.error())));
    co_return AppResult<void>{};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> master_password_change_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"master_password_change", Async, true,
         async_command<&master_password_change, Inject<Shell>, Inject<AppState>,
                       Arg<"old_password", common::SecretString>,
                       Arg<"new_password", common::SecretString>>},
        {"master_password_change_init_raw", Async, true,
         async_command<&master_password_change_init_raw, Inject<AppState>,
                       Arg<"req", sync_protocol::MasterPasswordChangeInitRequest>>},
        {"master_password_change_batch_raw", Async, true,
         async_command<&master_password_change_batch_raw, Inject<AppState>,
                       Arg<"session_id", std::string>,
                       Arg<"req", sync_protocol::MasterPasswordChangeBatchRequest>>},
        {"master_password_change_commit_raw", Async, true,
         async_command<&master_password_change_commit_raw, Inject<AppState>,
                       Arg<"session_id", std::string>>},
        {"master_password_change_abort", Async, true,
         async_command<&master_password_change_abort, Inject<AppState>,
                       Arg<"session_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<MasterPasswordChangeResult>) {
    namespace j = common::json;
    using R = MasterPasswordChangeResult;
    return j::record<R>("MasterPasswordChangeResult",
                        j::required("items_uploaded", &R::items_uploaded),
                        j::required("key_generation", &R::key_generation),
                        j::required("new_enc_vault_key_b64", &R::new_enc_vault_key_b64),
                        j::required("new_revision", &R::new_revision));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::MasterPasswordChangeResult);
