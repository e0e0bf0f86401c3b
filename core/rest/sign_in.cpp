/*
 * Sends the requests that need no access token: asking for an account's KDF costs, signing in, and
 * trading a refresh token for new tokens. Each checks its answer in the same order: no answer, a
 * refusing status, a body that carries an error, then decoding, so an error page is never decoded
 * as a success. Signing in adds a step, because its 2xx answer has two shapes: the JSON is parsed
 * generically, classify_login_answer picks the shape, and the generic copy is wiped on the way
 * out. Tokens are returned to the caller, not kept here.
 */
#include "core/rest/sign_in.hpp"

#include <algorithm>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// An empty string counts as blank too, since all_of holds for an empty range: "" and "  " both
// give true.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// The generic value holds the answer's tokens in plain strings: overwritten before
// the value is released.
void wipe_strings(common::json::Value& value) {
    if (value.is_string()) {
        // Taken by reference so that the value's own buffer is overwritten; a copy would leave the
        // original text in memory.
        auto& text = value.get_ref<std::string&>();
        common::secure_wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        // Arrays and objects are walked to any depth; an object's member names are not touched,
        // only its values.
        for (auto& element : value) wipe_strings(element);
    }
}

// Runs wipe_strings when the scope ends, on whichever return path. It holds only a reference, so
// the value must be declared before the guard: locals are destroyed in reverse order, and the wipe
// then still finds it alive.
class WipeOnExit {
public:
    explicit WipeOnExit(common::json::Value& value) : value_(value) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe_strings(value_); }

private:
    common::json::Value& value_;
};

}  // namespace

std::expected<LoginOutcome, std::string> classify_login_answer(const common::json::Value& answer) {
    const auto marker = answer.is_object() ? answer.find("requires_2fa") : answer.end();
    // Only the boolean true selects the pending shape. {"requires_2fa":"true","pending_token":"p"}
    // falls through to LoginResponse and fails there for want of access_token. The type is checked
    // before get<bool>() reads it.
    if (answer.is_object() && marker != answer.end() && marker->is_boolean() &&
        marker->get<bool>()) {
        auto pending = common::json::from_value<sp::TwoFactorPendingResponse>(answer);
        if (!pending)
            return std::unexpected("Parse 2FA login response: " + pending.error().to_string());
        // A token of nothing but white space decodes without error, yet cannot continue a sign-in.
        // Any other token is passed on untrimmed, so " p1 " keeps its blanks.
        if (blank(pending->pending_token.view())) {
            return std::unexpected("Parse 2FA login response: missing pending token");
        }
        return PendingSignIn{std::move(pending->pending_token)};
    }
    auto done = common::json::from_value<sp::LoginResponse>(answer);
    if (!done) return std::unexpected("Parse login response: " + done.error().to_string());
    return std::move(*done);
}

EndpointResult<LoginOutcome> login(const Transport& client, std::string_view base,
                                   const sp::LoginRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/login"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("Cloud login failed: " + response.error().description));
    }
    if (response->status < 200 || response->status > 299) {
        common::json::Value error_body = body_json(*response);
        // The message is composed before error_body is moved into the failure, because message_or
        // still reads from it.
        std::string message = "Cloud login HTTP " + status_text(response->status) + ": " +
                              message_or(error_body, "Login failed");
        return std::unexpected(
            status_failure(response->status, std::move(error_body), std::move(message)));
    }
    if (response->body_error) {
        return std::unexpected(
            decode_failure(response->status, "Parse login response: " + *response->body_error));
    }
    // Parsed generically first: the answer may have either shape, and a repeated
    // member there keeps its last value.
    auto value = common::json::parse(response->body.view());
    if (!value) {
        return std::unexpected(
            decode_failure(response->status, "Parse login response: " + value.error().to_string()));
    }
    // Placed right after the parse check, so a failed classification wipes the tokens as well. The
    // returned outcome is constructed before this guard is destroyed.
    WipeOnExit wipe(*value);
    auto outcome = classify_login_answer(*value);
    if (!outcome)
        return std::unexpected(decode_failure(response->status, std::move(outcome.error())));
    return std::move(*outcome);
}

EndpointResult<sp::KdfParamsDto> account_kdf_params(const Transport& client, std::string_view base,
                                                    std::string_view email) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/prelogin"), {});
    request.body = json_body(sp::PreloginRequest{.email = std::string(email)});
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("Prelogin failed: " + response.error().description));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(status_failure(response->status, body_json(*response),
                                              "Prelogin HTTP " + status_text(response->status)));
    }
    if (response->body_error) {
        return std::unexpected(
            decode_failure(response->status, "Prelogin parse failed: " + *response->body_error));
    }
    auto answer = common::json::read<sp::PreloginResponse>(response->body.view());
    if (!answer) {
        return std::unexpected(decode_failure(
            response->status, "Prelogin parse failed: " + answer.error().to_string()));
    }
    // Only the costs are handed on, without any check of their ranges here.
    return std::move(answer->kdf_params);
}

EndpointResult<sp::RefreshResponse> refresh_tokens(const Transport& client, std::string_view base,
                                                   const sp::RefreshRequest& body) {
    HttpRequest request = make_request(Method::Post, join_url(base, "/auth/refresh"), {});
    request.body = json_body(body);
    auto response = client.send(request);
    if (!response) {
        return std::unexpected(
            transport_failure("Token refresh failed: " + response.error().description));
    }
    // Must stand before the general range check, which would otherwise report 401 and 403 as a
    // plain Status failure and hide from the caller that a new sign-in is needed.
    if (response->status == 401 || response->status == 403) {
        return std::unexpected(
            special_failure(EndpointFailure::AuthExpired, response->status, body_json(*response),
                            CoreError::auth_expired().message(), CoreError::auth_expired()));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(
            status_failure(response->status, body_json(*response),
                           "Token refresh HTTP " + status_text(response->status)));
    }
    if (response->body_error) {
        return std::unexpected(
            decode_failure(response->status, "Refresh parse failed: " + *response->body_error));
    }
    auto tokens = common::json::read<sp::RefreshResponse>(response->body.view());
    if (!tokens) {
        return std::unexpected(decode_failure(
            response->status, "Refresh parse failed: " + tokens.error().to_string()));
    }
    // Decoding insists on a new refresh token: {"access_token":"a"} alone is a Decode failure.
    return std::move(*tokens);
}

}  // namespace corvane::core::rest
