/*
 * Turns a page's requests on the command scheme into Invocations and carries the answers back.
 * handle checks where the request comes from, answers the preflight itself, and fills an
 * Invocation whose Reply holds the request through a RequestResponder. A body is read chunk by
 * chunk, read_next and on_chunk taking turns, and the handler runs once the stream ends, or at
 * once when there is no stream. Answers go through run_on_main before they reach WebKit.
 */
#include "desktop/platform/ipc_scheme.hpp"

#include <memory>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "desktop/platform/asset_scheme.hpp"
#include "desktop/platform/main_thread.hpp"
#include "desktop/platform/webview_window.hpp"

namespace corvane::desktop::platform {

namespace {

// The most one read returns: a body of 150 KiB takes at least three reads, plus the empty one that
// marks its end.
constexpr gsize kReadChunk = 64 * 1024;

// Built anew for each answer, since the preflight appends headers of its own to the set.
SoupMessageHeaders* answer_headers() {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string origin(kAppOrigin);
    // Without this header a page script of another origin than the command scheme could not read
    // the answer.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    return headers;
}

// Answers are JSON that may hold secrets; the memory is wiped once WebKit is done with it.
GBytes* secret_bytes(common::SecretString text) {
    // The GBytes points into the holder's memory instead of copying it, so the holder must stay on
    // the heap until the last reference to the bytes is gone.
    auto* holder = new common::SecretString(std::move(text));
    return g_bytes_new_with_free_func(
        holder->data(), holder->size(),
        [](gpointer data) { delete static_cast<common::SecretString*>(data); }, holder);
}

// The JSON goes out with every status, so a failed command's page can still read the details from
// the body.
void finish_answer(WebKitURISchemeRequest* request, Answer answer) {
    guint status = 200;
    const char* reason = "OK";
    if (answer.status == AnswerStatus::Error) {
        status = 400;
        reason = "Bad Request";
    } else if (answer.status == AnswerStatus::NotFound) {
        status = 404;
        reason = "Not Found";
    }
    finish_request(request, status, reason, "application/json",
                   secret_bytes(std::move(answer.json)), answer_headers());
}

// Used before an Invocation is built, so there is no Reply yet that would need answering.
void refuse(WebKitURISchemeRequest* request, guint status, const char* reason) {
    finish_request(request, status, reason, "application/json", secret_bytes(json_string(reason)),
                   answer_headers());
}

// Owns one reference to the request. A non-null request_ means not yet answered; send clears it,
// so a second send does nothing and the destructor has nothing left to release.
class RequestResponder final : public Responder {
public:
    explicit RequestResponder(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~RequestResponder() override {
        // Unanswered responders never exist (Reply answers before dropping one); the
        // reference still has to be released on the main thread.
        if (request_ != nullptr) {
            WebKitURISchemeRequest* request = request_;
            // Captures the pointer itself and not `this`, because the responder may be gone when
            // the job runs.
            run_on_main([request] { g_object_unref(request); });
        }
    }

    void send(Answer answer) noexcept override {
        WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
        if (request == nullptr) return;
        // The page may have gone meanwhile; WebKit drops an answer nobody waits for.
        auto shared = std::make_shared<Answer>(std::move(answer));
        // The reference moves from the responder to this job, which releases it only after the
        // answer is finished. Copies of the closure share one Answer.
        run_on_main([request, shared] {
            finish_answer(request, std::move(*shared));
            g_object_unref(request);
        });
    }

private:
    WebKitURISchemeRequest* request_;
};

// The body arrives as a stream and is read without blocking the main loop; commands
// taking a large raw body (an archive to import) get it whole, never base64.
struct BodyRead {
    WebKitURISchemeRequest* request;
    GInputStream* stream;
    Invocation invocation;
    // Borrowed from the IpcScheme, which therefore has to outlive every read in progress.
    const IpcScheme::InvocationHandler* handler;

    ~BodyRead() {
        g_object_unref(stream);
        g_object_unref(request);
    }
};

void read_next(std::unique_ptr<BodyRead> read);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the ownership that read_next released to the callback, so each return below frees
    // the stream and request.
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (chunk == nullptr) {
        common::log_warn(std::string("Command body could not be read: ") +
                         (error != nullptr ? error->message : "unknown error"));
        if (error != nullptr) g_error_free(error);
        // The handler is not called on this path, so the reply is given here; a partly read body
        // never reaches a command.
        read->invocation.reply.error_text("The command's request body could not be read");
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    // An empty chunk is the end of the stream, not an error; only now is the body complete.
    if (size == 0) {
        g_bytes_unref(chunk);
        (*read->handler)(std::move(read->invocation));
        return;
    }
    // `bytes` points into the chunk, so the append has to come before the unref.
    read->invocation.body.bytes.append({bytes, size});
    g_bytes_unref(chunk);
    read_next(std::move(read));
}

void read_next(std::unique_ptr<BodyRead> read) {
    // Copied out first: the order in which arguments are evaluated is not fixed, and `read` is
    // null after release().
    GInputStream* stream = read->stream;
    g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, nullptr, on_chunk,
                                    read.release());
}

// "/shell%3Aupdate_check" gives "shell:update_check". Only one leading slash is removed, and a
// path with invalid escapes is returned undecoded.
std::string command_name(const char* path) {
    std::string_view raw = path != nullptr ? path : "";
    if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
    const std::string encoded(raw);
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    if (decoded == nullptr) return encoded;
    std::string name = decoded;
    g_free(decoded);
    return name;
}

}  // namespace

std::unique_ptr<Responder> make_request_responder(WebKitURISchemeRequest* request) {
    return std::make_unique<RequestResponder>(request);
}

void IpcScheme::handle(WebKitURISchemeRequest* request) {
    const std::string method = webkit_uri_scheme_request_get_http_method(request) != nullptr
                                   ? webkit_uri_scheme_request_get_http_method(request)
                                   : "";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin =
        headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The label comes from the view that made the request, not from anything the page says about
    // itself.
    const std::string* window = view != nullptr ? window_label_of(view) : nullptr;

    // Only the program's own pages, in its own windows, may invoke commands.
    if (uri_host(webkit_uri_scheme_request_get_uri(request)) != kAssetHost || origin == nullptr ||
        std::string_view(origin) != kAppOrigin || window == nullptr) {
        common::log_warn("Refused a command request from outside the application");
        refuse(request, 403, "Forbidden");
        return;
    }
    // The preflight must be answered before the POST check below, which would refuse it with 405.
    if (method == "OPTIONS") {
        SoupMessageHeaders* allowed = answer_headers();
        soup_message_headers_append(allowed, "Access-Control-Allow-Methods", "POST");
        const std::string headers_allowed = "Content-Type, " + std::string(kActivityHeader);
        soup_message_headers_append(allowed, "Access-Control-Allow-Headers",
                                    headers_allowed.c_str());
        finish_request(request, 204, "No Content", "text/plain", g_bytes_new(nullptr, 0), allowed);
        return;
    }
    if (method != "POST") {
        refuse(request, 405, "Method Not Allowed");
        return;
    }

    Invocation invocation;
    invocation.command = command_name(webkit_uri_scheme_request_get_path(request));
    invocation.window = *window;
    // `headers` cannot be null here, as the origin check has passed. The type comes without its
    // parameters, and a missing or different one counts as JSON.
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    invocation.body.kind = type != nullptr && std::string_view(type) == "application/octet-stream"
                               ? Body::Kind::Raw
                               : Body::Kind::Json;
    const std::string activity_header(kActivityHeader);
    const char* activity = soup_message_headers_get_one(headers, activity_header.c_str());
    // A request without the header counts as not background.
    invocation.background =
        activity != nullptr && std::string_view(activity) == kBackgroundActivity;
    invocation.reply = Reply(make_request_responder(request));

    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);  // ours to release
    if (stream == nullptr) {
        handler_(std::move(invocation));
        return;
    }
    // This is a second reference to the request, separate from the responder's, so reading does
    // not depend on when the reply is sent.
    read_next(
        std::unique_ptr<BodyRead>(new BodyRead{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                               stream, std::move(invocation), &handler_}));
}

}  // namespace corvane::desktop::platform
