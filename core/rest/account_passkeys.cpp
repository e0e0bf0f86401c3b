/*
 * Maps each passkey operation to its method, path, token and body, and leaves sending and error
 * mapping to two shared helpers. Calls whose answer matters go through passkey_request, which
 * decodes it into the named type; the others go through send_unused, which checks the answer and
 * drops it. A registration runs from start to finish, or to abandon with the ceremony's id. The
 * second-factor calls pass no token and identify the sign-in by their body.
 */
#include "core/rest/account_passkeys.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// Rename and revoke share this path and differ in the method, PATCH or DELETE.
std::string passkey_path(const common::Uuid& id) { return "/auth/passkeys/" + id.to_string(); }

}  // namespace

CoreResult<sp::AccountPasskeyList> list_account_passkeys(const Transport& client,
                                                         std::string_view base,
                                                         std::string_view access_token) {
    // No body is given, so the request goes out without one. A 204 would not read as an empty
    // list: null is decoded as the list type and fails.
    return passkey_request<sp::AccountPasskeyList>(client, Method::Get, base, "/auth/passkeys",
                                                   access_token, std::nullopt);
}

CoreResult<sp::Ceremony> start_passkey_registration(const Transport& client, std::string_view base,
                                                    std::string_view access_token,
                                                    const sp::PasskeyRegisterStartRequest& body) {
    return passkey_request<sp::Ceremony>(
        client, Method::Post, base, "/auth/passkeys/register/start", access_token, json_body(body));
}

CoreResult<void> finish_passkey_registration(const Transport& client, std::string_view base,
                                             std::string_view access_token,
                                             const sp::PasskeyRegisterFinishRequest& body) {
    // Answer::Ignore drops the content but not the check: an empty body or valid JSON passes,
    // while an unreadable or non-JSON body gives an error even after a 2xx status.
    return send_unused(client, Method::Post, join_url(base, "/auth/passkeys/register/finish"),
                       access_token, json_body(body), Answer::Ignore);
}

CoreResult<void> abandon_passkey_registration(const Transport& client, std::string_view base,
                                              std::string_view access_token,
                                              const common::Uuid& ceremony_id) {
    // The ceremony is named by the path alone, so no body is sent.
    return send_unused(client, Method::Delete,
                       join_url(base, "/auth/passkeys/register/" + ceremony_id.to_string()),
                       access_token, std::nullopt, Answer::Ignore);
}

CoreResult<void> rename_account_passkey(const Transport& client, std::string_view base,
                                        std::string_view access_token,
                                        const common::Uuid& passkey_id,
                                        const sp::PasskeyRenameRequest& body) {
    return send_unused(client, Method::Patch, join_url(base, passkey_path(passkey_id)),
                       access_token, json_body(body), Answer::Ignore);
}

CoreResult<void> revoke_account_passkey(const Transport& client, std::string_view base,
                                        std::string_view access_token,
                                        const common::Uuid& passkey_id,
                                        const sp::PasskeyRevokeRequest& body) {
    // A DELETE with a body: the proof it carries has to travel with the request, so the body must
    // not be dropped.
    return send_unused(client, Method::Delete, join_url(base, passkey_path(passkey_id)),
                       access_token, json_body(body), Answer::Ignore);
}

CoreResult<sp::PasskeyAvailability> passkey_second_factor_available(
    const Transport& client, std::string_view base, const sp::PasskeyPendingRequest& body) {
    // The missing token becomes an empty one in passkey_request, and make_request then sets no
    // bearer.
    return passkey_request<sp::PasskeyAvailability>(
        client, Method::Post, base, "/auth/2fa/passkey/available", std::nullopt, json_body(body));
}

CoreResult<sp::Ceremony> start_passkey_second_factor(const Transport& client, std::string_view base,
                                                     const sp::PasskeyPendingRequest& body) {
    // Takes the same pending request as the availability check, but answers with a ceremony.
    return passkey_request<sp::Ceremony>(client, Method::Post, base, "/auth/2fa/passkey/start",
                                         std::nullopt, json_body(body));
}

CoreResult<sp::LoginResponse> verify_passkey_second_factor(const Transport& client,
                                                           std::string_view base,
                                                           const sp::PasskeyVerifyRequest& body) {
    // The answer is an ordinary login response, so a caller can continue as after any other
    // sign-in answer.
    return passkey_request<sp::LoginResponse>(
        client, Method::Post, base, "/auth/2fa/passkey/verify", std::nullopt, json_body(body));
}

}  // namespace corvane::core::rest
