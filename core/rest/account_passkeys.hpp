// Account passkeys on the service and the passkey second factor of a pending
// sign-in. The bearer calls go to the captured cloud configuration's server; the
// second-factor calls to the built-in API base without a token. Every path holds
// "/auth/passkeys" or "/auth/2fa/", so a refusal is always the
// authentication-request or the auth-expired error.
#pragma once

#include <optional>
#include <string_view>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/api.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/passkey_messages.hpp"

namespace corvane::core::rest {

// The one request shape of the family: the bearer header only when a token is
// given, a JSON body only when one is given. A 204 answer reads as the JSON value
// null (a generic value answer is then null; a record answer fails to decode).
template <class T>
CoreResult<T> passkey_request(const Transport& client, Method method, std::string_view base,
                              std::string_view path, std::optional<std::string_view> token,
                              std::optional<common::SecretString> body) {
    HttpRequest request = make_request(method, join_url(base, path), token.value_or(""));
    if (body) request.body = std::move(*body);
    auto response = exchange(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->status == 204) {
        if constexpr (std::is_same_v<T, common::json::Value>) {
            return common::json::Value(nullptr);
        } else {
            auto value = common::json::from_value<T>(common::json::Value(nullptr));
            if (!value) return std::unexpected(map_err(kDecodeError));
            return std::move(*value);
        }
    }
    return decode_answer<T>(*response);
}

// GET /auth/passkeys.
CoreResult<sync_protocol::AccountPasskeyList> list_account_passkeys(const Transport& client,
                                                                    std::string_view base,
                                                                    std::string_view access_token);
// POST /auth/passkeys/register/start.
CoreResult<sync_protocol::Ceremony> start_passkey_registration(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::PasskeyRegisterStartRequest& body);
// POST /auth/passkeys/register/finish; the answer is not used.
CoreResult<void> finish_passkey_registration(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::PasskeyRegisterFinishRequest& body);
// DELETE /auth/passkeys/register/{ceremony}: abandons a registration that failed.
CoreResult<void> abandon_passkey_registration(const Transport& client, std::string_view base,
                                              std::string_view access_token,
                                              const common::Uuid& ceremony_id);
// PATCH /auth/passkeys/{id}.
CoreResult<void> rename_account_passkey(const Transport& client, std::string_view base,
                                        std::string_view access_token,
                                        const common::Uuid& passkey_id,
                                        const sync_protocol::PasskeyRenameRequest& body);
// DELETE /auth/passkeys/{id} with the proof of the password and a second factor.
CoreResult<void> revoke_account_passkey(const Transport& client, std::string_view base,
                                        std::string_view access_token,
                                        const common::Uuid& passkey_id,
                                        const sync_protocol::PasskeyRevokeRequest& body);

// POST /auth/2fa/passkey/available (no bearer).
CoreResult<sync_protocol::PasskeyAvailability> passkey_second_factor_available(
    const Transport& client, std::string_view base,
    const sync_protocol::PasskeyPendingRequest& body);
// POST /auth/2fa/passkey/start (no bearer).
CoreResult<sync_protocol::Ceremony> start_passkey_second_factor(
    const Transport& client, std::string_view base,
    const sync_protocol::PasskeyPendingRequest& body);
// POST /auth/2fa/passkey/verify (no bearer): completes the pending sign-in.
CoreResult<sync_protocol::LoginResponse> verify_passkey_second_factor(
    const Transport& client, std::string_view base,
    const sync_protocol::PasskeyVerifyRequest& body);

}  // namespace corvane::core::rest
