#include "desktop/commands/cloud_session.hpp"

#include "common/json/record.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "crypto/kek.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/state/account_files.hpp"
#include "desktop/state/app_state.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

namespace sp = sync_protocol;

AppError key_material_invalid(std::string_view what, const crypto::CryptoError& error) {
    return AppError::key_material_invalid(std::string(what) + error.message());
}

std::span<const std::uint8_t, 32> exactly32(std::span<const std::uint8_t> bytes) {
    return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}

}  // namespace

CloudSessionContext CloudSessionContext::capture(const core::session::SessionSnapshot& snapshot,
                                                 const core::sync::SyncManager& sync) {
    return {.session_generation = snapshot.generation,
            .config_version = sync.configuration_version()};
}

bool CloudSessionContext::is_current(const core::session::SessionHandle& session,
                                     const core::sync::SyncManager& sync) const {
    const auto snapshot = session.session_snapshot();
    return snapshot.unlocked && snapshot.generation == session_generation &&
           sync.configuration_version() == config_version;
}

AppResult<void> CloudSessionContext::ensure_current(const core::session::SessionHandle& session,
                                                    const core::sync::SyncManager& sync) const {
    if (!is_current(session, sync)) {
        return std::unexpected(AppError::session_locked(std::string(kSessionChanged)));
    }
    return {};
}

AppResult<void> unwrap_v1_keys_into_session(core::session::SessionHandle& session,
                                            const crypto::MasterKey& master_key,
                                            const sp::LoginResponse& response) {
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
    if (ed_sk->size() != 32 || x_sk->size() != 32 || response.share_ed25519_pk.size() != 32 ||
        response.share_x25519_pk.size() != 32) {
        return std::unexpected(AppError::key_material_invalid("v1 key length mismatch"));
    }
    const std::span<const std::uint8_t> ed_sk_bytes(ed_sk->data(), ed_sk->size());
    const std::span<const std::uint8_t> x_sk_bytes(x_sk->data(), x_sk->size());
    if (!crypto::keypairs_match(exactly32(ed_sk_bytes), exactly32(response.share_ed25519_pk),
                                exactly32(x_sk_bytes), exactly32(response.share_x25519_pk))) {
        return std::unexpected(
            AppError::key_material_invalid("v1 share public keys do not match private keys"));
    }
    core::session::V1KeyMaterial material;
    material.key_generation = response.key_generation;
    material.vault_key = std::move(*vault_key);
    material.share_ed25519_sk = crypto::Key32(exactly32(ed_sk_bytes));
    material.share_x25519_sk = crypto::Key32(exactly32(x_sk_bytes));
    std::copy_n(response.share_ed25519_pk.begin(), 32, material.share_ed25519_pk.begin());
    std::copy_n(response.share_x25519_pk.begin(), 32, material.share_x25519_pk.begin());
    session.set_v1_keys(std::move(material));
    return {};
}

boost::asio::awaitable<AppResult<CloudLoginResult>> establish_cloud_session_in_context(
    Shell& shell, AppState& state, sp::LoginResponse response, std::string server_url,
    crypto::MasterKey master_key, CloudSessionContext context) {
    auto& session = *state.session();
    auto& sync = *state.sync_manager();
    if (auto current = context.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    const std::string device_id = response.device_id.to_string();
    if (response.key_generation < 1) {
        co_return std::unexpected(
            AppError::key_material_invalid("unsupported legacy key_generation"));
    }
    if (auto unwrapped = unwrap_v1_keys_into_session(session, master_key, response); !unwrapped) {
        co_return std::unexpected(std::move(unwrapped.error()));
    }
    const core::account::AccountStore store(state.data_dir());
    if (auto saved = store.persist_v1_key_material(session); !saved) {
        co_return std::unexpected(AppError::internal(std::move(saved.error())));
    }
    if (auto rebuilt = session.rebuild_search_index(); rebuilt) {
        shell.emit("vault-key-material-ready", "null");
    } else {
        common::log_warn("Rebuild vault index after loading v1 keys failed: " +
                         rebuilt.error().message());
    }
    common::log_info(
        "V1 key material loaded (key_generation=" + std::to_string(response.key_generation) + ")");

    // Kept for the vault settings below, in a buffer that wipes itself.
    const common::SecretString refresh_token = response.refresh_token;
    core::sync::SyncConfig config{.server_url = server_url,
                                  .access_token = std::move(response.access_token),
                                  .refresh_token = std::move(response.refresh_token),
                                  .device_id = device_id};
    if (auto configured = sync.configure_if_current(std::move(config), context.config_version,
                                                    context.session_generation);
        !configured) {
        co_return std::unexpected(AppError::from(std::move(configured.error())));
    }
    // From here on the configuration is the one this sign-in installed.
    const CloudSessionContext installed = context.configured();
    if (auto current = installed.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    // Four rows under one hold of the lock, stopping at the first failure; a failure
    // only leaves the restore after a biometric unlock less to go on.
    (void)session.with_db([&](storage::Database& db) -> core::CoreResult<void> {
        const std::pair<std::string_view, std::string_view> rows[] = {
            {kCloudServerUrlKey, server_url},
            {kCloudDeviceIdKey, device_id},
            {kCloudRefreshTokenKey, refresh_token.view()},
            {kCloudNeedsReauthKey, ""}};
        for (const auto& [key, value] : rows) {
            if (auto written = db.set_setting(key, value); !written) {
                return std::unexpected(core::CoreError(written.error()));
            }
        }
        return {};
    });
    account::set_cloud_reauth(state, false);

    start_cloud_session_tasks(co_await boost::asio::this_coro::executor, shell, state, server_url);
    auto first_sync = co_await run_sync_cycle(state);
    if (auto current = installed.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    if (first_sync) {
        common::log_info("Initial cloud sync completed");
    } else if (handle_key_generation_mismatch(shell, state, first_sync.error()) ||
               handle_auth_expired(shell, state, first_sync.error())) {
        co_return std::unexpected(AppError::from(std::move(first_sync.error())));
    } else {
        common::log_warn("Initial cloud sync failed: " +
                         common::log_escape(first_sync.error().message()));
    }
    emit_sync_state(shell, sync);
    co_return CloudLoginResult{.device_id = device_id, .server_url = server_url};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<CloudLoginResult>) {
    namespace j = common::json;
    return j::record<CloudLoginResult>("CloudLoginResult",
                                       j::required("device_id", &CloudLoginResult::device_id),
                                       j::required("server_url", &CloudLoginResult::server_url));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::CloudLoginResult);
