/*
 * Turns each attachment operation into one HTTP request and its answer into a CoreResult. The JSON
 * calls go through the shared helpers, while a chunk transfer is split into a function that builds
 * the request and one that reads the answer, so that a single send and a batch use the same URL,
 * limit and error texts. Nothing is remembered between calls: the attachment id and the chunk
 * index in the path tie them together, and the order of create, upload and commit is left to the
 * caller.
 */
#include "core/rest/attachments.hpp"

#include "core/rest/api.hpp"

namespace corvane::core::rest {
namespace {

namespace sp = sync_protocol;

std::string attachment_path(const common::Uuid& id) {
    return "/sync/attachments/" + id.to_string();
}

// Index 3 gives the attachment's path followed by "/chunks/3"; upload and download share this path
// and differ only in the method.
std::string chunk_path(const common::Uuid& id, std::int32_t index) {
    return attachment_path(id) + "/chunks/" + std::to_string(index);
}

}  // namespace

CoreResult<sp::CreateAttachmentResponse> create_attachment(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sp::CreateAttachmentRequest& body) {
    return post_json<sp::CreateAttachmentResponse>(client, join_url(base, "/sync/attachments"),
                                                   access_token, body);
}

HttpRequest attachment_chunk_upload(std::string_view base, std::string_view access_token,
                                    const common::Uuid& attachment_id, std::int32_t index,
                                    std::vector<std::uint8_t> chunk) {
    HttpRequest request =
        make_request(Method::Post, join_url(base, chunk_path(attachment_id, index)), access_token);
    // Moving the vector selects the raw-bytes form of the body instead of the JSON one and avoids
    // copying the chunk.
    request.body = std::move(chunk);
    return request;
}

CoreResult<void> read_chunk_upload(Transport::Answer answer) {
    auto response = read_labelled(std::move(answer), "upload_chunk");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

CoreResult<void> upload_attachment_chunk(const Transport& client, std::string_view base,
                                         std::string_view access_token,
                                         const common::Uuid& attachment_id, std::int32_t index,
                                         std::vector<std::uint8_t> chunk) {
    // The request is a temporary that lives until this whole expression ends, so a transport that
    // reads the body in place still finds it during the send.
    return read_chunk_upload(client.send(
        attachment_chunk_upload(base, access_token, attachment_id, index, std::move(chunk))));
}

CoreResult<std::vector<sp::AttachmentInfo>> list_attachments(
    const Transport& client, std::string_view base, std::string_view access_token,
    const std::optional<common::Uuid>& item_id) {
    const std::string path =
        item_id ? "/sync/attachments?item_id=" + item_id->to_string() : "/sync/attachments";
    return get_json<std::vector<sp::AttachmentInfo>>(client, join_url(base, path), access_token);
}

HttpRequest attachment_chunk_download(std::string_view base, std::string_view access_token,
                                      const common::Uuid& attachment_id, std::int32_t index) {
    HttpRequest request =
        make_request(Method::Get, join_url(base, chunk_path(attachment_id, index)), access_token);
    // Replaces the limit that make_request chose from the URL with the tighter bound for one
    // chunk.
    request.max_body_bytes = kMaxDownloadedChunkBytes;
    return request;
}

CoreResult<HttpResponse> read_chunk_download(Transport::Answer answer) {
    auto response = read_labelled(std::move(answer), "download_chunk");
    if (!response) return std::unexpected(std::move(response.error()));
    // Tested before body_error because the curl transport sets both for an oversized 2xx body; the
    // other order would lose the message that names the limit.
    if (response->body_too_large) {
        return std::unexpected(CoreError::network("download_chunk → the chunk is larger than " +
                                                  std::to_string(kMaxDownloadedChunkBytes) +
                                                  " bytes"));
    }
    // A success status can arrive before the connection breaks, so without this test a partial
    // chunk would pass as a whole one.
    if (response->body_error) return std::unexpected(map_err(*response->body_error));
    return std::move(*response);
}

CoreResult<std::vector<std::uint8_t>> download_attachment_chunk(const Transport& client,
                                                                std::string_view base,
                                                                std::string_view access_token,
                                                                const common::Uuid& attachment_id,
                                                                std::int32_t index) {
    auto response = read_chunk_download(
        client.send(attachment_chunk_download(base, access_token, attachment_id, index)));
    if (!response) return std::unexpected(std::move(response.error()));
    // Copies the chunk into a vector the caller owns, since the response ends with this function;
    // batch callers keep the response and skip the copy.
    const auto bytes = response->body.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

CoreResult<void> commit_attachment(const Transport& client, std::string_view base,
                                   std::string_view access_token,
                                   const common::Uuid& attachment_id) {
    // Answer::Ignore would let an empty body through, so Answer::Decode is needed here.
    return send_unused(client, Method::Post,
                       join_url(base, attachment_path(attachment_id) + "/commit"), access_token,
                       empty_object(), Answer::Decode);
}

CoreResult<sp::AttachmentStatus> attachment_status(const Transport& client, std::string_view base,
                                                   std::string_view access_token,
                                                   const common::Uuid& attachment_id) {
    return get_json<sp::AttachmentStatus>(
        client, join_url(base, attachment_path(attachment_id) + "/status"), access_token);
}

CoreResult<void> remove_attachment(const Transport& client, std::string_view base,
                                   std::string_view access_token,
                                   const common::Uuid& attachment_id) {
    // Unlike the JSON calls, a failure here carries only the label and the status, without the URL
    // or the service's message.
    auto response = send_labelled(
        client,
        make_request(Method::Delete, join_url(base, attachment_path(attachment_id)), access_token),
        "delete attachment");
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

}  // namespace corvane::core::rest
