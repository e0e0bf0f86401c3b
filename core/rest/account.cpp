/*
 * Sends the account requests and turns each answer into a value or an endpoint failure with its
 * own text. The functions share one path: build the request, send it, report a transport failure
 * if no answer came, then judge the status. Error bodies go through body_json, which gives null
 * for anything unreadable, so a broken error body never hides the status. The emergency-kit notice
 * stands apart: it logs its failures and returns a bool.
 */
#include "core/rest/account.hpp"

#include <algorithm>
#include <cctype>

#include "common/ascii.hpp"
#include "common/json/json.hpp"
#include "common/log.hpp"
#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

using common::ascii_lower;

// A request whose answer body is never read and whose failures carry the row's two
// texts: "<transport_prefix><description>" and "<status_prefix><status>".
EndpointResult<void> status_only(const Transport& client, HttpRequest request,
                                 std::string_view transport_prefix,
                                 std::string_view status_prefix) {
    // No answer at all is a transport failure without a status; an answer outside the success
    // range is a status failure that carries its parsed body for the caller.
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure(std::string(transport_prefix) + response.error().description));
    }
    // Success is decided by the status alone, so a 2xx answer whose body could not be read still
    // counts.
    if (response->success()) return {};
    return std::unexpected(
        status_failure(response->status, body_json(*response),
                       std::string(status_prefix) + status_text(response->status)));
}

}  // namespace

EndpointResult<void> register_account(const Transport& client, std::string_view base,
                                      const sp::RegisterRequest& body) {
    // The empty token leaves the bearer unset, because make_request sets one only for a non-empty
    // token.
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/register"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("Cloud register failed: " + response.error().description));
    }
    if (response->success()) return {};
    common::json::Value error_body = body_json(*response);
    // A copy of the text, so it stays usable after `error_body` is moved into the failure below.
    const std::string message = message_or(error_body, "Registration failed");
    const std::string lowered = ascii_lower(message);
    // The status or the wording is enough: a 400 with "User Already Exists" is taken as a
    // duplicate just like a 409. Lower-casing serves the search alone; the reported text keeps the
    // service's own spelling.
    if (response->status == 409 || lowered.find("already") != std::string::npos ||
        lowered.find("exist") != std::string::npos) {
        std::string text = "Email already registered: " + message;
        // Built from `text` before the call below moves it away; the same wording ends up in both
        // the failure and its CoreError.
        CoreError error = CoreError::invalid_input(text);
        return std::unexpected(special_failure(EndpointFailure::AlreadyRegistered, response->status,
                                               std::move(error_body), std::move(text),
                                               std::move(error)));
    }
    return std::unexpected(
        status_failure(response->status, std::move(error_body),
                       "Cloud register HTTP " + status_text(response->status) + ": " + message));
}

EndpointResult<void> request_password_reset(const Transport& client, std::string_view base,
                                            const sp::ForgotPasswordRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/forgot-password"), {});
    request.body = json_body(body);
    // Both prefixes end in the separator they need, since status_only appends the description or
    // status text directly.
    return status_only(client, std::move(request),
                       "forgot-password failed: ", "forgot-password HTTP ");
}

EndpointResult<void> verify_email(const Transport& client, std::string_view base,
                                  const sp::VerifyEmailRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/verify-email"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("verify-email request failed: " + response.error().description));
    }
    if (response->success()) return {};
    common::json::Value error_body = body_json(*response);
    // The message is finished in its own statement because it reads `error_body`, which the next
    // call moves from; inside one argument list the order of the two would not be fixed.
    std::string message = "verify-email HTTP " + status_text(response->status) + ": " +
                          message_or(error_body, "verify failed");
    return std::unexpected(
        status_failure(response->status, std::move(error_body), std::move(message)));
}

EndpointResult<void> resend_verification(const Transport& client, std::string_view base,
                                         std::string_view access_token) {
    // The bearer token alone tells the service whose mail to send again, as the request has no
    // body.
    return status_only(
        client,
        make_request(Method::Post, join_url(base, "/auth/resend-verification"), access_token),
        "resend-verification failed: ", "resend-verification HTTP ");
}

EndpointResult<common::json::Value> reset_password(const Transport& client, std::string_view base,
                                                   const sp::PasswordResetRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/reset-password"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("reset-password failed: " + response.error().description));
    }
    // Parsed before the status is judged because both outcomes use it: as the result on success,
    // as the error body otherwise.
    common::json::Value answer = body_json(*response);
    if (response->success()) return answer;
    // Reads `answer` before it is moved into the failure.
    std::string message = "reset-password HTTP " + status_text(response->status) + ": " +
                          message_or(answer, "reset failed");
    return std::unexpected(status_failure(response->status, std::move(answer), std::move(message)));
}

EndpointResult<sp::AccountInfoDto> get_account(const Transport& client, std::string_view base,
                                               std::string_view access_token) {
    auto response =
        client.send(make_request(Method::Get, join_url(base, "/auth/account"), access_token));
    if (!response) {
        return std::unexpected(
            transport_failure("get_account failed: " + response.error().description));
    }
    // The status comes before the body checks, so a refusal with an unreadable body is still
    // reported as a refusal and not as a decode failure.
    if (!response->success()) {
        return std::unexpected(status_failure(response->status, body_json(*response),
                                              "get_account HTTP " + status_text(response->status)));
    }
    // A body that broke off while being read is reported with the reader's own error; parsing what
    // arrived would only give a misleading syntax error.
    if (response->body_error) {
        return std::unexpected(
            decode_failure(response->status, "parse account response: " + *response->body_error));
    }
    // Unlike the failure paths, this parses the raw bytes, without the charset conversion of
    // body_json.
    auto info = common::json::read<sp::AccountInfoDto>(response->body.view());
    if (!info) {
        return std::unexpected(decode_failure(
            response->status, "parse account response: " + info.error().to_string()));
    }
    return std::move(*info);
}

EndpointResult<void> delete_account(const Transport& client, std::string_view base,
                                    std::string_view access_token) {
    // Shares its path with get_account; the method alone makes the difference between reading the
    // account and deleting it.
    return status_only(client,
                       make_request(Method::Delete, join_url(base, "/auth/account"), access_token),
                       "delete_account failed: ", "delete_account HTTP ");
}

bool notify_emergency_kit_downloaded(const Transport& client, std::string_view base,
                                     std::string_view access_token) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // join_url adds or removes no slash, so the trimming above is what keeps a base ending in "/"
    // from giving a double slash.
    HttpRequest request = make_request(
        Method::Post, join_url(base, "/auth/account/emergency-kit/downloaded"), access_token);
    request.body = empty_object();
    auto response = client.send(request);
    // Both failures end in a warning and false, so a caller may go on with its work whatever the
    // service said.
    if (!response) {
        common::log_warn("emergency-kit/downloaded notify failed: " + response.error().description);
        return false;
    }
    if (!response->success()) {
        common::log_warn("emergency-kit/downloaded → HTTP " + status_text(response->status));
        return false;
    }
    return true;
}

}  // namespace corvane::core::rest
