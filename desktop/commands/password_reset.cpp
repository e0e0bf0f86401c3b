#include "desktop/commands/password_reset.hpp"

#include <algorithm>
#include <limits>

#include "core/rest/account.hpp"
#include "core/rest/api_base.hpp"
#include "desktop/commands/recovery_support.hpp"
#include "runtime/account_store.hpp"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

std::vector<std::uint8_t> bytes_of(const crypto::SealedBlob& blob) {
    return {blob.begin(), blob.end()};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

boost::asio::awaitable<AppResult<void>> request_password_reset(AppState& state, std::string email) {
    co_return co_await blocking_step([&]() -> AppResult<void> {
        auto sent = rest::request_password_reset(rest::HttpClient(state.http_client()),
                                                 rest::builtin_api_base(),
                                                 sp::ForgotPasswordRequest{.email = email});
        if (!sent) return std::unexpected(AppError::network_error(std::move(sent.error().message)));
        return {};
    });
}

sp::PasswordResetRequest build_password_reset_request(
    const crypto::RegistrationBundle& bundle, std::string_view email,
    const common::SecretString& token, const std::optional<common::SecretString>& totp_code) {
    const auto& keys = bundle.account_keys;
    const auto& kdf = bundle.kdf_params;
    return sp::PasswordResetRequest{
        .auth_hash_doubled = doubled_hash_hex(bundle.auth_hash),
        .email = std::string(email),
        .enc_share_ed25519_sk = bytes_of(keys.enc_share_ed25519_sk),
        .enc_share_x25519_sk = bytes_of(keys.enc_share_x25519_sk),
        .enc_symmetric_key = bytes_of(bundle.enc_symmetric_key),
        .enc_vault_key = bytes_of(keys.enc_vault_key),
        // The algorithm is named by the protocol, whatever the bundle carries.
        .kdf_params = {.algorithm = "argon2id",
                       .iterations = kdf.iterations,
                       .memory_kb = kdf.memory_kb,
                       .parallelism = kdf.parallelism},
        .share_ed25519_pk = keys.share_ed25519_pk,
        .share_pubkey_fingerprint = keys.share_pubkey_fingerprint,
        .share_x25519_pk = keys.share_x25519_pk,
        .token = token,
        .totp_code = totp_code,
    };
}

AppError password_reset_failure(const rest::EndpointError& error, bool code_given) {
    if (error.failure == rest::EndpointFailure::Transport)
        return AppError::network_error(error.message);
    if (auto factor = recovery_factor_request_error(error.body)) return std::move(*factor);
    const std::string message = rest::message_or(error.body, "reset failed");
    if (message == "two_factor_required") return AppError::two_factor_required("2FA_REQUIRED");
    if (error.status == 429) return AppError::rate_limited(message);
    if (error.status == 401 && code_given)
        return AppError::wrong_password("Invalid two-factor code");
    if (error.status >= 400 && error.status <= 499) return AppError::invalid_input(error.message);
    return AppError::network_error(error.message);
}

std::optional<std::int32_t> reset_answer_key_generation(const common::json::Value& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("key_generation");
    if (it == answer.end()) return std::nullopt;
    constexpr auto kMax = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
    std::int64_t value = 0;
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        value = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
        value = it->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    // Generation 0 and below name no key material this client can use.
    if (value < 1 || value > kMax) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// GCC 12 reports the coroutine frame's own operator delete as mismatched when it inlines
// the frame's allocation (a known false positive); the frame is allocated and freed by
// the same awaitable frame functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<AppResult<CommittedReset>> commit_password_reset(
    AppState& state, std::string email, common::SecretString token,
    common::SecretString new_password, std::optional<common::SecretString> totp_code) {
    const runtime::AccountStore store(state.data_dir());
    if (store.exists()) {
        auto meta = store.load();
        if (!meta) co_return std::unexpected(AppError::internal(std::move(meta.error())));
        if (!equal_ignoring_ascii_case(meta->email, email)) {
            co_return std::unexpected(AppError::invalid_input(
                "Remove the current device account before resetting another account"));
        }
    }

    auto bundle = co_await blocking_step([&]() -> AppResult<crypto::RegistrationBundle> {
        auto made = crypto::register_account(new_password.view(), email, crypto::KdfParams{});
        if (!made)
            return std::unexpected(AppError::internal("KDF register: " + made.error().message()));
        return std::move(*made);
    });
    if (!bundle) co_return std::unexpected(std::move(bundle.error()));
    common::SecretString display = bundle->secret_key.to_display_string();

    const bool code_given = totp_code.has_value();
    const auto request = build_password_reset_request(*bundle, email, token, totp_code);
    auto answer = co_await blocking_step([&]() -> AppResult<common::json::Value> {
        auto sent = rest::reset_password(rest::HttpClient(state.http_client()),
                                         rest::builtin_api_base(), request);
        if (!sent) return std::unexpected(password_reset_failure(sent.error(), code_given));
        return std::move(*sent);
    });
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return CommittedReset{.bundle = std::move(*bundle),
                             .secret_key_display = std::move(display),
                             .key_generation = reset_answer_key_generation(*answer)};
}

#pragma GCC diagnostic pop

}  // namespace corvane::desktop::commands
