// The second-factor requests: the verification step of a sign-in, set-up, status,
// confirmation, disabling, new backup codes, and replacing the authenticator. All
// take the standard mapping; since every path holds "/auth/2fa/", a refusal is
// always the authentication-request or the auth-expired error.
#pragma once

#include <string_view>

#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::core::rest {

// A set-up or rotation answer whose secret or link holds a control character: such a
// text would reach the screen, the QR code and an authenticator as the service chose.
inline constexpr std::string_view kTwoFactorSecretRefused =
    "the service's two-factor secret holds control characters";

// POST /auth/2fa/verify, without a bearer token.
CoreResult<sync_protocol::LoginResponse> verify_two_factor(
    const Transport& client, std::string_view base,
    const sync_protocol::TwoFactorVerifyRequest& body);

// POST /auth/2fa/setup with {}; refused with kTwoFactorSecretRefused (see above).
CoreResult<sync_protocol::TwoFactorSetupResponse> setup_two_factor(const Transport& client,
                                                                   std::string_view base,
                                                                   std::string_view access_token);

// GET /auth/2fa/status.
CoreResult<sync_protocol::TwoFactorStatusResponse> two_factor_status(const Transport& client,
                                                                     std::string_view base,
                                                                     std::string_view access_token);

// POST /auth/2fa/confirm.
CoreResult<sync_protocol::TwoFactorConfirmResponse> confirm_two_factor(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::TwoFactorConfirmRequest& body);

// POST /auth/2fa/disable; status only: any 2xx is success, whatever its body.
CoreResult<void> disable_two_factor(const Transport& client, std::string_view base,
                                    std::string_view access_token,
                                    const sync_protocol::TwoFactorDisableRequest& body);

// POST /auth/2fa/recovery-codes/regenerate.
CoreResult<sync_protocol::TwoFactorConfirmResponse> regenerate_recovery_codes(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::TwoFactorDisableRequest& body);

// POST /auth/2fa/rotation; refused like the set-up for a secret with control characters.
CoreResult<sync_protocol::TwoFactorRotationResponse> start_two_factor_rotation(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::TwoFactorRotationRequest& body);

// POST /auth/2fa/rotation/confirm.
CoreResult<sync_protocol::TwoFactorStatusResponse> confirm_two_factor_rotation(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::TwoFactorRotationConfirmRequest& body);

// DELETE /auth/2fa/rotation/{id}; status only.
CoreResult<void> cancel_two_factor_rotation(const Transport& client, std::string_view base,
                                            std::string_view access_token,
                                            const common::Uuid& rotation_id);

}  // namespace corvane::core::rest
