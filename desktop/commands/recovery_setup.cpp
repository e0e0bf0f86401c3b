#include "desktop/commands/recovery_setup.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <string>

#include "common/log.hpp"
#include "core/rest/recovery.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/recovery.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "sync_protocol/recovery_messages.hpp"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

struct SealedRecovery {
    common::SecretString code;
    sp::RecoverySetupRequest request;
};

// Draws the code and seals the account's keys under it. Every copy of a key taken out
// of the session wipes itself when this returns.
AppResult<SealedRecovery> seal_under_new_code(const core::session::SessionHandle& session) {
    if (!session.is_unlocked())
        return std::unexpected(AppError::session_locked("Must be unlocked to setup recovery"));
    auto code = crypto::RecoveryCode::generate();
    if (!code)
        return std::unexpected(crypto_failure("Generate recovery code failed: ", code.error()));
    auto symmetric_key = session.get_symmetric_key_bytes();
    if (!symmetric_key) {
        return std::unexpected(
            AppError::internal("Get symmetric key failed: " + symmetric_key.error().message()));
    }
    SealedRecovery sealed{.code = code->text(), .request = {}};
    auto enc_recovery_key = code->encrypt_symmetric_key(*symmetric_key);
    if (!enc_recovery_key)
        return std::unexpected(
            crypto_failure("Encrypt with recovery code: ", enc_recovery_key.error()));
    sealed.request.enc_recovery_key = std::move(*enc_recovery_key);
    auto auth = code->auth();
    if (!auth) return std::unexpected(crypto_failure("Recovery auth: ", auth.error()));
    sealed.request.recovery_auth_hash_doubled = doubled_hash_hex(*auth);

    const auto keys = session.get_v1_keys();
    if (!keys)
        return std::unexpected(AppError::session_locked("v1 keys not loaded — cloud-login again"));
    auto vault_key = code->encrypt_blob(keys->vault_key.bytes());
    if (!vault_key) return std::unexpected(crypto_failure("enc v1 vault_key: ", vault_key.error()));
    auto ed25519 = code->encrypt_blob(keys->share_ed25519_sk.bytes());
    if (!ed25519) return std::unexpected(crypto_failure("enc v1 ed sk: ", ed25519.error()));
    auto x25519 = code->encrypt_blob(keys->share_x25519_sk.bytes());
    if (!x25519) return std::unexpected(crypto_failure("enc v1 x sk: ", x25519.error()));
    sealed.request.enc_recovery_v1_vault_key = std::move(*vault_key);
    sealed.request.enc_recovery_v1_share_ed25519_sk = std::move(*ed25519);
    sealed.request.enc_recovery_v1_share_x25519_sk = std::move(*x25519);
    return sealed;
}

}  // namespace

boost::asio::awaitable<AppResult<RecoverySetupResult>> setup_recovery_code(AppState& state) {
    const auto& session = state.session();
    const auto& sync = state.sync_manager();
    const std::uint64_t configuration = sync->configuration_version();
    const std::uint64_t session_generation = session->generation();
    auto config = sync->get_config();
    if (!config || config->access_token.empty())
        co_return std::unexpected(AppError::internal("未登录云端，无法上传 Recovery Code"));

    auto sealed = co_await on_blocking_pool([&] { return seal_under_new_code(*session); });
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));

    // A lock, sign-out or new sign-in while the keys were sealed: nothing is sent.
    const auto unchanged = [&] {
        return session->is_unlocked() && session->generation() == session_generation &&
               sync->configuration_version() == configuration;
    };
    if (!unchanged())
        co_return std::unexpected(AppError::session_locked("Recovery setup session changed"));

    // The token goes only to the service that issued it: the configured server.
    auto sent = co_await on_blocking_pool([&]() -> AppResult<void> {
        auto done = rest::setup_recovery(*state.http_client(), config->server_url,
                                         config->access_token.view(), sealed->request);
        if (done) return {};
        if (done.error().failure == rest::EndpointFailure::Transport)
            return std::unexpected(AppError::network_error(std::move(done.error().message)));
        return std::unexpected(AppError::internal(std::move(done.error().message)));
    });
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    // The service now holds material for this code: it is answered even when the session
    // changed meanwhile, since a code nobody knows could never be used or replaced knowingly.
    if (!unchanged())
        common::log_warn("Recovery Code stored by the cloud service while the session changed");
    co_return RecoverySetupResult{.recovery_code = std::move(sealed->code),
                                  .enc_recovery_key = std::move(sealed->request.enc_recovery_key)};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> recovery_setup_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"setup_recovery_code", Async, true, async_command<&setup_recovery_code, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<RecoverySetupResult>) {
    namespace j = common::json;
    return j::record<RecoverySetupResult>(
        "RecoverySetupResult", j::required("recovery_code", &RecoverySetupResult::recovery_code),
        j::required("enc_recovery_key", &RecoverySetupResult::enc_recovery_key));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::RecoverySetupResult);
