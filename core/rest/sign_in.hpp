// The password sign-in, with its two possible answers, and the token refresh.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::core::rest {

// A sign-in that waits for its second factor: the token exactly as received.
struct PendingSignIn {
    common::SecretString pending_token;

    bool operator==(const PendingSignIn&) const = default;
};

using LoginOutcome = std::variant<sync_protocol::LoginResponse, PendingSignIn>;

// Tells the two answers of POST /auth/login apart: the member "requires_2fa" set to
// the boolean true marks the pending answer; anything else must be a LoginResponse.
// The error is the whole message: "Parse 2FA login response: {}", "Parse 2FA login
// response: missing pending token" or "Parse login response: {}".
std::expected<LoginOutcome, std::string> classify_login_answer(const common::json::Value& answer);

// POST /auth/login (no bearer). Failures: "Cloud login failed: {}"; "Cloud login
// HTTP {}: {}" with the body's "message", else "Login failed"; Decode with
// "Parse login response: {}" for an answer that is not JSON, or the texts of
// classify_login_answer.
EndpointResult<LoginOutcome> login(const Transport& client, std::string_view base,
                                   const sync_protocol::LoginRequest& body);

// POST /auth/prelogin (no bearer): the costs the account's proof is derived with, as the
// service states them (the caller checks them before deriving anything). Failures:
// "Prelogin failed: {}"; "Prelogin HTTP {}" (the network error); Decode with "Prelogin
// parse failed: {}".
EndpointResult<sync_protocol::KdfParamsDto> account_kdf_params(const Transport& client,
                                                               std::string_view base,
                                                               std::string_view email);

// POST /auth/refresh (no bearer). Failures: "Token refresh failed: {}"; AuthExpired
// for 401 and 403; "Token refresh HTTP {}" (the network error); Decode with
// "Refresh parse failed: {}".
EndpointResult<sync_protocol::RefreshResponse> refresh_tokens(
    const Transport& client, std::string_view base, const sync_protocol::RefreshRequest& body);

}  // namespace corvane::core::rest
