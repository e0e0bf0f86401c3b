// The account requests: registration, e-mail verification, the password-reset mail
// and the reset itself, the account summary and its deletion, and the emergency-kit
// notice. Each makes its own error texts; the account commands choose the
// interface error from the failure, the status and the error body.
#pragma once

#include <string_view>

#include "common/json/value.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/recovery_messages.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::core::rest {

// POST /auth/register; the answer's body is not read. Failures: "Cloud register
// failed: {}"; AlreadyRegistered "Email already registered: {}" for 409 or a
// message containing "already" or "exist" (any case); "Cloud register HTTP {}: {}".
// The message is the error body's "message", else "Registration failed".
EndpointResult<void> register_account(const Transport& client, std::string_view base,
                                      const sync_protocol::RegisterRequest& body);

// POST /auth/forgot-password; the answer's body is never read. Failures:
// "forgot-password failed: {}", "forgot-password HTTP {}".
EndpointResult<void> request_password_reset(const Transport& client, std::string_view base,
                                            const sync_protocol::ForgotPasswordRequest& body);

// POST /auth/verify-email. Failures: "verify-email request failed: {}",
// "verify-email HTTP {}: {}" with the body's "message", else "verify failed".
EndpointResult<void> verify_email(const Transport& client, std::string_view base,
                                  const sync_protocol::VerifyEmailRequest& body);

// POST /auth/resend-verification (bearer, no body). Failures: "resend-verification
// failed: {}", "resend-verification HTTP {}".
EndpointResult<void> resend_verification(const Transport& client, std::string_view base,
                                         std::string_view access_token);

// POST /auth/reset-password. A 2xx answer is the service's commit: its body is given
// as JSON (null when it is not JSON, which must not undo the reset). Failures:
// "reset-password failed: {}", "reset-password HTTP {}: {}" with the body's
// "message", else "reset failed"; the caller tells 429 and 401 apart by the status
// and reads the body's code.
EndpointResult<common::json::Value> reset_password(const Transport& client, std::string_view base,
                                                   const sync_protocol::PasswordResetRequest& body);

// GET /auth/account (bearer). Failures: "get_account failed: {}", "get_account HTTP
// {}", "parse account response: {}".
EndpointResult<sync_protocol::AccountInfoDto> get_account(const Transport& client,
                                                          std::string_view base,
                                                          std::string_view access_token);

// DELETE /auth/account (bearer). Failures: "delete_account failed: {}",
// "delete_account HTTP {}".
EndpointResult<void> delete_account(const Transport& client, std::string_view base,
                                    std::string_view access_token);

// POST /auth/account/emergency-kit/downloaded (bearer, body {}), to the base with
// its trailing slashes removed. Never fails its caller: true when the service
// answered 2xx; otherwise a warning is logged ("emergency-kit/downloaded notify
// failed: {}" or "emergency-kit/downloaded → HTTP {}") and false is given.
bool notify_emergency_kit_downloaded(const Transport& client, std::string_view base,
                                     std::string_view access_token);

}  // namespace corvane::core::rest
