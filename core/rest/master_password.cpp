/*
 * Sends the requests of a master-password change: init first, then batches and a commit or abort,
 * which name the session by its id in the URL. The commit has two forms:
 * send_master_password_commit does the work and sorts the failures, and
 * commit_master_password_change wraps it and passes on just the core error. The other requests go
 * through the shared helpers post_json and send_unused.
 */
#include "core/rest/master_password.hpp"

#include <algorithm>

#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

// Gives, for the step "batch", "/auth/master-password/change/{id}/batch"; join_url puts the base
// in front.
std::string session_path(const common::Uuid& id, std::string_view step) {
    return "/auth/master-password/change/" + id.to_string() + "/" + std::string(step);
}

}  // namespace

CoreResult<sp::MasterPasswordChangeInitResponse> init_master_password_change(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::MasterPasswordChangeInitRequest& body) {
    return post_json<sp::MasterPasswordChangeInitResponse>(
        client, join_url(base, "/auth/master-password/change/init"), access_token, body);
}

CoreResult<sp::MasterPasswordChangeBatchResponse> upload_master_password_batch(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& session_id, const sp::MasterPasswordChangeBatchRequest& body) {
    return post_json<sp::MasterPasswordChangeBatchResponse>(
        client, join_url(base, session_path(session_id, "batch")), access_token, body);
}

CoreResult<sp::MasterPasswordChangeCommitResponse> commit_master_password_change(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& session_id) {
    auto committed = send_master_password_commit(client, base, access_token, session_id);
    // The kind of failure is lost here. A caller that must know whether the old password still
    // holds needs send_master_password_commit.
    if (!committed) return std::unexpected(std::move(committed.error().error));
    return std::move(*committed);
}

EndpointResult<sp::MasterPasswordChangeCommitResponse> send_master_password_commit(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& session_id) {
    HttpRequest request = make_request(
        Method::Post, join_url(base, session_path(session_id, "commit")), access_token);
    request.body = empty_object();
    // Every failure of the commit passes through here, so `message` and the core error carry the
    // same words. The text is taken out before `error` is moved.
    const auto failed = [](EndpointFailure failure, std::uint16_t status, common::json::Value body,
                           CoreError error) {
        std::string message = error.text();
        return std::unexpected(special_failure(failure, status, std::move(body), std::move(message),
                                               std::move(error)));
    };
    auto response = client.send(request);
    // The outcome is unknown in this case: the service may have committed before the connection
    // failed, so this must not be treated as a refusal.
    if (!response) return failed(EndpointFailure::Transport, 0, nullptr, map_err(response.error()));
    // Anything outside 2xx counts as a refusal, a redirect such as 302 included. The parsed body
    // goes along for callers that look into it.
    if (response->status < 200 || response->status > 299) {
        return failed(EndpointFailure::Status, response->status, body_json(*response),
                      build_http_error(*response, request.url));
    }
    auto decoded = decode_answer<sp::MasterPasswordChangeCommitResponse>(*response);
    // The status was 2xx, so the service took the commit and only its answer cannot be read; going
    // on with the old password would be wrong.
    if (!decoded)
        return failed(EndpointFailure::Decode, response->status, nullptr,
                      std::move(decoded.error()));
    return std::move(*decoded);
}

CoreResult<void> abort_master_password_change(const Transport& client, std::string_view base,
                                              std::string_view access_token,
                                              const common::Uuid& session_id) {
    return send_unused(client, Method::Post, join_url(base, session_path(session_id, "abort")),
                       access_token, empty_object(), Answer::Ignore);
}

// A proposal of 0 or less becomes 1, so that a caller advancing by this size always moves forward,
// and 500 becomes 100.
std::int32_t effective_batch_limit(std::int32_t upload_batch_limit) {
    return std::clamp(upload_batch_limit, 1, sp::kMaxUploadBatchLimit);
}

}  // namespace corvane::core::rest
