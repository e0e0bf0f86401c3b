#include "core/rest/two_factor.hpp"

#include "core/rest/api.hpp"

namespace corvane::core::rest {

namespace sp = sync_protocol;

CoreResult<sp::LoginResponse> verify_two_factor(const Transport& client, std::string_view base,
                                                const sp::TwoFactorVerifyRequest& body) {
    return post_json<sp::LoginResponse>(client, join_url(base, "/auth/2fa/verify"), {}, body);
}

CoreResult<sp::TwoFactorSetupResponse> setup_two_factor(const Transport& client,
                                                        std::string_view base,
                                                        std::string_view access_token) {
    HttpRequest request =
        make_request(Method::Post, join_url(base, "/auth/2fa/setup"), access_token);
    request.body = empty_object();
    auto response = exchange(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    return decode_answer<sp::TwoFactorSetupResponse>(*response);
}

CoreResult<sp::TwoFactorStatusResponse> two_factor_status(const Transport& client,
                                                          std::string_view base,
                                                          std::string_view access_token) {
    return get_json<sp::TwoFactorStatusResponse>(client, join_url(base, "/auth/2fa/status"),
                                                 access_token);
}

CoreResult<sp::TwoFactorConfirmResponse> confirm_two_factor(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::TwoFactorConfirmRequest& body) {
    return post_json<sp::TwoFactorConfirmResponse>(client, join_url(base, "/auth/2fa/confirm"),
                                                   access_token, body);
}

CoreResult<void> disable_two_factor(const Transport& client, std::string_view base,
                                    std::string_view access_token,
                                    const sp::TwoFactorDisableRequest& body) {
    // Any 2xx is the second factor switched off: a body that is not JSON must not turn
    // a change the service made into a reported failure.
    return send_unused(client, Method::Post, join_url(base, "/auth/2fa/disable"), access_token,
                       json_body(body), Answer::Unread);
}

CoreResult<sp::TwoFactorConfirmResponse> regenerate_recovery_codes(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::TwoFactorDisableRequest& body) {
    return post_json<sp::TwoFactorConfirmResponse>(
        client, join_url(base, "/auth/2fa/recovery-codes/regenerate"), access_token, body);
}

CoreResult<sp::TwoFactorRotationResponse> start_two_factor_rotation(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::TwoFactorRotationRequest& body) {
    return post_json<sp::TwoFactorRotationResponse>(client, join_url(base, "/auth/2fa/rotation"),
                                                    access_token, body);
}

CoreResult<sp::TwoFactorStatusResponse> confirm_two_factor_rotation(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::TwoFactorRotationConfirmRequest& body) {
    return post_json<sp::TwoFactorStatusResponse>(
        client, join_url(base, "/auth/2fa/rotation/confirm"), access_token, body);
}

CoreResult<void> cancel_two_factor_rotation(const Transport& client, std::string_view base,
                                            std::string_view access_token,
                                            const common::Uuid& rotation_id) {
    return send_unused(client, Method::Delete,
                       join_url(base, "/auth/2fa/rotation/" + rotation_id.to_string()),
                       access_token, std::nullopt, Answer::Unread);
}

}  // namespace corvane::core::rest
