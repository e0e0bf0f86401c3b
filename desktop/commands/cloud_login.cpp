#include "desktop/commands/cloud_login.hpp"

#include "desktop/ipc/command.hpp"

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "core/rest/account.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/kdf.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/secret_key_item.hpp"

// GCC 12 reports Asio's coroutine-frame allocation and release as a mismatched pair
// once it inlines the frame's operator new; both are Asio's own and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

inline constexpr std::string_view kVaultSessionChanged = "Vault session changed";
inline constexpr std::string_view kRateLimitedCode = "rate_limit/exceeded";

// The auth hash as the login body sends it: 64 lower-case hexadecimal characters.
common::SecretString hex_of(const crypto::Key32& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    common::SecretString out;
    for (const std::uint8_t byte :
         std::span<const std::uint8_t, crypto::Key32::kSize>(key.data(), crypto::Key32::kSize)) {
        const char pair[2] = {kDigits[byte >> 4], kDigits[byte & 0x0f]};
        out.append(std::string_view(pair, 2));
    }
    return out;
}

std::uint64_t retry_seconds(const common::json::Value& body) {
    if (!body.is_object()) return 0;
    const auto it = body.find("retry_after_seconds");
    if (it == body.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// The outcome class follows the status and the body's code, never the message text.
AppError login_failure(rest::EndpointError error) {
    switch (error.failure) {
        case rest::EndpointFailure::Transport:
            return AppError::network_error(std::move(error.message));
        case rest::EndpointFailure::Decode:
            return AppError::internal(std::move(error.message));
        default:
            break;
    }
    if (error.status == 401 || error.status == 403) {
        return AppError::wrong_password(std::move(error.message));
    }
    if (error.status == 429) {
        std::string code(kRateLimitedCode);
        if (error.body.is_object()) {
            const auto it = error.body.find("code");
            if (it != error.body.end() && it->is_string()) code = it->get<std::string>();
        }
        return AppError::auth_request(std::move(code), retry_seconds(error.body));
    }
    return AppError::network_error(std::move(error.message));
}

}  // namespace

SecretKeySource secret_key_source(AppState& state) {
    return [keychain = state.keychain(), held = state.held_secret_key(),
            session = state.session()](std::string_view email)
               -> std::expected<std::optional<common::SecretString>, std::string> {
        auto stored = desktop::load_secret_key(*keychain, email);
        if (!stored || *stored) return stored;
        // Without a keychain to keep it, the key typed at this session's unlock.
        return held->get(email, session->generation());
    };
}

AppResult<crypto::SecretKey> parse_secret_key(std::string_view text, std::string_view invalid) {
    auto secret_key = crypto::SecretKey::from_display_string(text);
    if (!secret_key) {
        return std::unexpected(
            AppError::invalid_input(std::string(invalid) + secret_key.error().message()));
    }
    return *secret_key;
}

AppResult<crypto::SecretKey> stored_secret_key(const SecretKeySource& secret_keys,
                                               std::string_view email, std::string_view not_found,
                                               std::string_view invalid) {
    auto stored = secret_keys(email);
    if (!stored) return std::unexpected(AppError::internal(std::move(stored.error())));
    if (!*stored) return std::unexpected(AppError::secret_key_not_found(std::string(not_found)));
    return parse_secret_key(stored->value().view(), invalid);
}

AppResult<CloudCredentials> derive_master_and_auth_hash(const std::filesystem::path& data_dir,
                                                        std::string_view password,
                                                        const SecretKeySource& secret_keys,
                                                        const CredentialMessages& messages) {
    auto meta = core::account::AccountStore(data_dir).load();
    if (!meta) return std::unexpected(AppError::internal(std::move(meta.error())));
    auto secret_key = stored_secret_key(secret_keys, meta->email, messages.no_secret_key,
                                        messages.invalid_secret_key);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    auto master_key = crypto::derive_master_key_with_params(password, secret_key->bytes(),
                                                            meta->email, meta->kdf_params);
    if (!master_key) {
        return std::unexpected(
            AppError::internal(std::string(messages.kdf_failed) + master_key.error().message()));
    }
    crypto::Key32 auth_hash = crypto::derive_auth_hash(*master_key);
    return CloudCredentials{.email = std::move(meta->email),
                            .auth_hash = std::move(auth_hash),
                            .master_key = std::move(*master_key)};
}

boost::asio::awaitable<AppResult<CloudLoginAttempt>> cloud_login_attempt(
    std::optional<std::string> device_name, core::rest::SharedTransport client,
    std::string base_url, std::string email, crypto::Key32 auth_hash) {
    // The hash is a credential: it goes over https only, or to this computer.
    if (auto allowed = rest::check_url_allowed(base_url); !allowed) {
        co_return std::unexpected(
            AppError::invalid_input("Invalid server URL: " + allowed.error()));
    }
    sp::LoginRequest body{.email = std::move(email),
                          .auth_hash = hex_of(auth_hash),
                          .device_name = std::move(device_name),
                          .device_type = std::string("desktop")};
    auto outcome = co_await on_blocking_pool([&] { return rest::login(*client, base_url, body); });
    if (!outcome) co_return std::unexpected(login_failure(std::move(outcome.error())));
    co_return std::move(*outcome);
}

boost::asio::awaitable<AppResult<CloudLoginResult>> perform_cloud_login(
    Shell& shell, AppState& state, std::optional<std::string> device_name, std::string base_url,
    std::string email, crypto::Key32 auth_hash, crypto::MasterKey master_key) {
    const auto& session = *state.session();
    const auto& sync = *state.sync_manager();
    const auto snapshot = session.session_snapshot();
    if (!snapshot.unlocked) {
        co_return std::unexpected(AppError::session_locked(std::string(kVaultSessionChanged)));
    }
    const auto context = CloudSessionContext::capture(snapshot, sync);
    auto attempt = co_await cloud_login_attempt(std::move(device_name), state.http_client(),
                                                base_url, std::move(email), std::move(auth_hash));
    // Whatever came back belongs to a session that may be gone: checked first.
    if (auto current = context.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    if (!attempt) co_return std::unexpected(std::move(attempt.error()));
    if (std::holds_alternative<TwoFactorDemand>(*attempt)) {
        co_return std::unexpected(
            AppError::two_factor_required("Two-factor verification required"));
    }
    co_return co_await establish_cloud_session_in_context(
        shell, state, std::move(std::get<sp::LoginResponse>(*attempt)), std::move(base_url),
        std::move(master_key), context);
}

boost::asio::awaitable<AppResult<void>> perform_cloud_register(core::rest::SharedTransport client,
                                                               std::string base_url,
                                                               std::string email,
                                                               sp::RegisterRequest body) {
    auto registered =
        co_await on_blocking_pool([&] { return rest::register_account(*client, base_url, body); });
    if (!registered) {
        auto& error = registered.error();
        if (error.failure == rest::EndpointFailure::AlreadyRegistered) {
            co_return std::unexpected(AppError::invalid_input(std::move(error.message)));
        }
        co_return std::unexpected(AppError::network_error(std::move(error.message)));
    }
    common::log_info("Cloud account registered for " + email);
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<CloudLoginResult>> cloud_login(Shell& shell, AppState& state,
                                                                std::string server_url,
                                                                common::SecretString password,
                                                                std::string device_name) {
    const auto& session = *state.session();
    const auto& sync = *state.sync_manager();
    const auto snapshot = session.session_snapshot();
    if (!snapshot.unlocked) {
        co_return std::unexpected(AppError::session_locked(std::string(kVaultSessionChanged)));
    }
    const auto context = CloudSessionContext::capture(snapshot, sync);
    // Captures by reference only: the frame owns what the pool reads.
    const auto source = secret_key_source(state);
    auto credentials = co_await on_blocking_pool(
        [&] { return derive_master_and_auth_hash(state.data_dir(), password.view(), source); });
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));
    // A lock during the derivation ends the command before anything is sent.
    if (auto current = context.ensure_current(session, sync); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    co_return co_await perform_cloud_login(
        shell, state, std::move(device_name), std::move(server_url), std::move(credentials->email),
        std::move(credentials->auth_hash), std::move(credentials->master_key));
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> cloud_login_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"cloud_login", Async, true,
         async_command<&cloud_login, Inject<Shell>, Inject<AppState>,
                       Arg<"server_url", std::string>, Arg<"password", common::SecretString>,
                       Arg<"device_name", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
