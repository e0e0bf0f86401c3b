/*
 * Answers a webview's request for an interface page or file from an in-memory body. The handler
 * checks the host first, then asks the asset server, and wraps the bytes it gets in a GIO stream
 * with status, type and headers. Both refusals end the request with a GError, so a request is
 * finished once on whichever path it takes.
 */
#include "desktop/platform/asset_scheme.hpp"

#include <string>
#include <vector>

#include "common/log.hpp"

namespace corvane::desktop::platform {

std::string uri_host(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return {};
    const char* host = g_uri_get_host(parsed);
    // The host text belongs to the parsed URI, so it is copied before the unref.
    std::string out = host != nullptr ? host : "";
    g_uri_unref(parsed);
    return out;
}

void finish_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                    const char* content_type, GBytes* body, SoupMessageHeaders* headers) {
    // The stream and the response hold their own references, so the unrefs at the end give up only
    // this function's share, including the caller's reference to the body.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void AssetScheme::handle(WebKitURISchemeRequest* request) {
    if (uri_host(webkit_uri_scheme_request_get_uri(request)) != kAssetHost) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                            "Unknown application host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto served = server_.serve(webkit_uri_scheme_request_get_path(request));
    if (!served) {
        common::log_error("Cannot serve the interface: " + served.error());
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The interface is damaged");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The vector moves to the heap because the GBytes borrows its storage without copying; the
    // free function deletes it once the last reference goes.
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp(served->asset->csp);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    const std::string mime(served->asset->mime);
    // The response takes the headers over.
    finish_request(request, 200, "OK", mime.c_str(), bytes, headers);
}

}  // namespace corvane::desktop::platform
