/*
 * Turns each second-factor operation into one HTTP request under the given base address, and the
 * answer into a typed result or an error. Answers that carry a new authenticator secret pass
 * through one shared check before the caller sees them. Disabling and cancelling return no value
 * and leave the answer body unread. Nothing is kept between calls, so the caller passes the base
 * address and, except for the sign-in verification, the access token each time.
 */
#include "core/rest/two_factor.hpp"

#include "core/rest/api.hpp"

namespace corvane::core::rest {

namespace sp = sync_protocol;

namespace {

// C0, DEL and the C1 range (as UTF-8: C2 80 to C2 9F).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // hence below 0x20, and refuse all non-ASCII text.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // C2 85 is refused, while C2 A0 (a no-break space) passes because A0 lies above the range.
        // A C2 that ends the text has no next byte to read and is not counted as a control.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Fits any answer type with `secret_base32` and `otpauth_uri`; an answer that is already an error
// passes through unchanged.
template <class Answer>
CoreResult<Answer> checked_secret(CoreResult<Answer> answer) {
    // `answer` is tested first because an error holds no value to look into.
    if (answer &&
        (has_control(answer->secret_base32.view()) || has_control(answer->otpauth_uri.view()))) {
        // One bad field discards the whole answer, so the caller never gets a secret without its
        // link or the reverse.
        return std::unexpected(CoreError::other(std::string(kTwoFactorSecretRefused)));
    }
    return answer;
}

}  // namespace

CoreResult<sp::LoginResponse> verify_two_factor(const Transport& client, std::string_view base,
                                                const sp::TwoFactorVerifyRequest& body) {
    // The empty argument stands where the other calls pass their access token.
    return post_json<sp::LoginResponse>(client, join_url(base, "/auth/2fa/verify"), {}, body);
}

CoreResult<sp::TwoFactorSetupResponse> setup_two_factor(const Transport& client,
                                                        std::string_view base,
                                                        std::string_view access_token) {
    HttpRequest request =
        make_request(Method::Post, join_url(base, "/auth/2fa/setup"), access_token);
    // There is no message to serialize here, so the request is built by hand with an empty JSON
    // object as its body.
    request.body = empty_object();
    auto response = exchange(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    // Decoding comes first, so a malformed answer keeps its own error instead of the
    // refused-secret one.
    return checked_secret(decode_answer<sp::TwoFactorSetupResponse>(*response));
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
    // Sends the same message type as disabling and reads the same answer type as confirming a
    // set-up, so a change to either type affects this call too.
    return post_json<sp::TwoFactorConfirmResponse>(
        client, join_url(base, "/auth/2fa/recovery-codes/regenerate"), access_token, body);
}

CoreResult<sp::TwoFactorRotationResponse> start_two_factor_rotation(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::TwoFactorRotationRequest& body) {
    return checked_secret(post_json<sp::TwoFactorRotationResponse>(
        client, join_url(base, "/auth/2fa/rotation"), access_token, body));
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
    // The rotation is named by the path alone, so no body is sent.
    return send_unused(client, Method::Delete,
                       join_url(base, "/auth/2fa/rotation/" + rotation_id.to_string()),
                       access_token, std::nullopt, Answer::Unread);
}

}  // namespace corvane::core::rest
