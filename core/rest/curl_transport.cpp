#include "core/rest/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"

namespace corvane::core::rest {
namespace {

using common::ascii_lower;

// One process-wide set of easy handles over one share handle, so that every transport
// reuses connections, TLS sessions and DNS answers. Never destroyed: requests may
// still be finishing on pool threads while the process exits.
class CurlPool {
public:
    static CurlPool& instance() {
        static CurlPool* pool = new CurlPool();
        return *pool;
    }

    class Lease {
    public:
        Lease(CurlPool& pool, CURL* handle) : pool_(pool), handle_(handle) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.release(handle_); }
        CURL* get() const noexcept { return handle_; }

    private:
        CurlPool& pool_;
        CURL* handle_;
    };

    // Null only when curl cannot allocate a handle.
    CURL* acquire() {
        {
            std::lock_guard lock(free_mutex_);
            if (!free_.empty()) {
                CURL* handle = free_.back();
                free_.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    CURLSH* share() const noexcept { return share_; }

private:
    static constexpr std::size_t kMaxIdleHandles = 32;

    CurlPool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        if (share_ != nullptr) {
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlPool::lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        }
    }

    void release(CURL* handle) {
        if (handle == nullptr) return;
        std::lock_guard lock(free_mutex_);
        if (free_.size() < kMaxIdleHandles) {
            free_.push_back(handle);
            return;
        }
        curl_easy_cleanup(handle);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlPool*>(self)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlPool*>(self)->mutex_for(data).unlock();
    }
    std::mutex& mutex_for(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return locks_[index < locks_.size() ? index : 0];
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex free_mutex_;
    std::vector<CURL*> free_;
};

// Header lines hold the bearer token: wiped before curl frees them.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* node = list_; node != nullptr; node = node->next) {
            common::secure_wipe(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(list_);
    }
    bool append(const char* line) {
        curl_slist* grown = curl_slist_append(list_, line);
        if (grown == nullptr) return false;
        list_ = grown;
        return true;
    }
    curl_slist* get() const noexcept { return list_; }

private:
    curl_slist* list_ = nullptr;
};

struct Transfer {
    HttpResponse response;
    std::optional<std::size_t> max_body;
    bool final_headers = false;  // the blank line after a final status line was seen
    bool in_final = false;
    unsigned status = 0;  // of the response being read
    bool error_body_cut = false;
    // curl sends a request again on a fresh connection when a kept-alive one closed
    // before any answer came. The service may have acted on it by then: only a read may
    // go twice, a change ends as a request whose answer was lost.
    bool may_send_again = false;
    int sendings = 0;
    bool refused_again = false;
};

constexpr std::string_view kNotSentAgain =
    "the connection closed before the answer came; the request is not sent again";

int before_sending(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    if (++t.sendings > 1 && !t.may_send_again) {
        t.refused_again = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

bool is_failure_status(unsigned status) { return status < 200 || status > 299; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (is_failure_status(t.status) && t.response.body.size() + n > kMaxErrorBodyBytes) {
        // Keep the head of the text and stop reading: the rest is never held.
        const std::size_t room = kMaxErrorBodyBytes - t.response.body.size();
        t.response.body.append(std::string_view(data, room));
        t.response.body_too_large = true;
        t.error_body_cut = true;
        return 0;
    }
    if (t.max_body && t.response.body.size() + n > *t.max_body) {
        t.response.body_too_large = true;
        return 0;  // stops the transfer: the body is never held whole
    }
    t.response.body.append(std::string_view(data, n));
    return n;
}

// The most room set aside for a body on its stated length alone, when the request sets
// no limit: a service's claim does not make the client hold gigabytes up front.
constexpr std::size_t kMaxReservedBody = std::size_t{16} << 20;

// Room for the whole stated body at once: a wiping buffer that grows in steps copies
// and wipes each step (a megabyte chunk about three times over).
void reserve_body(Transfer& t, std::string_view length_text) {
    std::size_t length = 0;
    const auto [end, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc{} || end != length_text.data() + length_text.size()) return;
    if (length > t.max_body.value_or(kMaxReservedBody)) return;
    t.response.body.reserve(length);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after an interim 1xx one): keep only the last.
        t.response.headers.clear();
        const auto space = line.find(' ');
        unsigned code = 0;
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::from_chars(line.data() + space + 1, line.data() + space + 4, code);
        }
        t.in_final = code >= 200;
        t.status = code;
        return n;
    }
    if (trim(line).empty()) {
        if (t.in_final) t.final_headers = true;
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto name = ascii_lower(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (t.in_final && !is_failure_status(t.status) && name == "content-length")
        reserve_body(t, value);
    t.response.headers.emplace_back(std::move(name), std::string(value));
    return n;
}

const char* method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Patch:
            return "PATCH";
        case Method::Delete:
            return "DELETE";
    }
    return "GET";
}

bool is_loopback_host(std::string_view host) {
    if (ascii_lower(host) == "localhost" || host == "[::1]") return true;
    // Dotted quad 127.x.x.x (curl has already normalised other numeric forms).
    int parts = 0;
    int first = -1;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        const auto dot = host.find('.', pos);
        const auto part =
            host.substr(pos, dot == std::string_view::npos ? host.size() - pos : dot - pos);
        int value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc{} ||
            end != part.data() + part.size() || value > 255) {
            return false;
        }
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts == 4 && first == 127;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> parse_url(std::string_view url) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    std::optional<UrlParts> out;
    const std::string text(url);
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        out = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(handle);
    return out;
}

}  // namespace

std::expected<void, std::string> check_url_allowed(std::string_view url) {
    const auto parts = parse_url(url);
    if (!parts || parts->host.empty()) {
        return std::unexpected("the cloud service URL is not a valid http or https URL");
    }
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http") {
        if (is_loopback_host(parts->host)) return {};
        return std::unexpected("refusing plain http to " + parts->host +
                               ": the cloud service must be reached over https (http is allowed "
                               "only to this computer)");
    }
    return std::unexpected("the cloud service URL must start with https://");
}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {
    CurlPool::instance();  // initialises curl before any thread sends
}

namespace {

std::unexpected<TransportError> sending_error(std::string_view url, std::string_view detail) {
    std::string text = "error sending request for url (" + std::string(url) + ")";
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return std::unexpected(TransportError{std::move(text)});
}

// One request set up on a leased handle: everything curl reads while it runs. The
// request itself must outlive it (a body is not copied).
struct Prepared {
    explicit Prepared(CurlPool& pool) : lease(pool, pool.acquire()) {}
    CURL* handle() const noexcept { return lease.get(); }

    CurlPool::Lease lease;
    HeaderList headers;
    Transfer transfer;
    std::array<char, CURL_ERROR_SIZE> error_text{};
};

std::expected<std::unique_ptr<Prepared>, TransportError> prepare(
    const CurlTransport::Options& options, const HttpRequest& request) {
    const auto allowed = check_url_allowed(request.url);
    if (!allowed) return sending_error(request.url, allowed.error());
    const auto parts = parse_url(request.url);

    CurlPool& pool = CurlPool::instance();
    auto prepared = std::make_unique<Prepared>(pool);
    CURL* h = prepared->handle();
    if (h == nullptr) return sending_error(request.url, "out of memory");
    curl_easy_reset(h);

    HeaderList& headers = prepared->headers;
    // curl's own defaults: no Accept, no Expect: 100-continue wait, and a content
    // type only for a JSON body.
    bool ok = headers.append("Accept:") && headers.append("Expect:");
    const auto* json = std::get_if<common::SecretString>(&request.body);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&request.body);
    const bool own_type =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [](const auto& header) { return ascii_lower(header.first) == "content-type"; });
    if (!own_type) {
        ok = ok &&
             headers.append(json != nullptr ? "Content-Type: application/json" : "Content-Type:");
    }
    if (request.bearer) {
        common::SecretString line("authorization: Bearer ");
        line.append(request.bearer->view());
        ok = ok && headers.append(line.data());
    }
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        ok = ok && headers.append(line.c_str());
    }
    if (!ok) return sending_error(request.url, "out of memory");

    Transfer& transfer = prepared->transfer;
    transfer.max_body = request.max_body_bytes;
    if (options.max_body_bytes &&
        (!transfer.max_body || *options.max_body_bytes < *transfer.max_body)) {
        transfer.max_body = options.max_body_bytes;
    }

    curl_easy_setopt(h, CURLOPT_SHARE, pool.share());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, prepared->error_text.data());
    if (parts && parts->scheme == "http") {
        // Plain http carries the token in the clear: it never goes to a proxy.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    const auto timeout =
        request.timeout ? std::min(*request.timeout, options.timeout) : options.timeout;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    transfer.may_send_again = request.method == Method::Get;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &before_sending);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);

    const char* body_data = nullptr;
    std::size_t body_size = 0;
    const bool has_body = json != nullptr || bytes != nullptr;
    if (json != nullptr) {
        body_data = json->data();
        body_size = json->size();
    } else if (bytes != nullptr) {
        body_data = reinterpret_cast<const char*>(bytes->data());
        body_size = bytes->size();
    }
    if (request.method == Method::Get || (request.method == Method::Delete && !has_body)) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // POSTFIELDS does not copy: the body stays in the caller's wiping buffer.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_data != nullptr ? body_data : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
    }
    if (request.method == Method::Patch || request.method == Method::Delete) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method));
    }
    return prepared;
}

// Nothing of the request may linger in the handle that goes back to the pool.
void forget_request(Prepared& prepared) {
    curl_easy_setopt(prepared.handle(), CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(prepared.handle(), CURLOPT_ERRORBUFFER, nullptr);
}

Transport::Answer finish(Prepared& prepared, std::string_view url, CURLcode rc) {
    CURL* h = prepared.handle();
    forget_request(prepared);
    Transfer& transfer = prepared.transfer;
    const std::string detail = transfer.refused_again ? std::string(kNotSentAgain)
                               : prepared.error_text[0] != '\0'
                                   ? std::string(prepared.error_text.data())
                                   : std::string(curl_easy_strerror(rc));
    if (rc != CURLE_OK && !transfer.final_headers) return sending_error(url, detail);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 999L));
    if (rc != CURLE_OK && !transfer.error_body_cut) {
        transfer.response.body_error = transfer.response.body_too_large
                                           ? std::string("response body too large")
                                           : "request or response body error: " + detail;
    }
    return std::move(transfer.response);
}

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// How long the batch waits for network activity before it asks again whether to stop.
constexpr int kStopCheckMs = 20;

}  // namespace

std::expected<HttpResponse, TransportError> CurlTransport::send(const HttpRequest& request) const {
    auto prepared = prepare(options_, request);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const CURLcode rc = curl_easy_perform((*prepared)->handle());
    return finish(**prepared, request.url, rc);
}

namespace {

// A request of a batch on the wire: the request itself when the batch made it (curl
// reads its body in place), and what curl works with.
struct Running {
    std::optional<HttpRequest> made;
    const HttpRequest* outside = nullptr;  // one that outlives the batch, when not made
    std::unique_ptr<Prepared> prepared;

    const HttpRequest& request() const { return made ? *made : *outside; }
};

// The one loop behind both kinds of batch. `fetch(i, slot)` gives request `i`, either one
// that outlives the batch or one it leaves in `slot`; null when there is no more to send.
template <class Fetch>
void run_batch(const CurlTransport::Options& options, std::size_t count, const Fetch& fetch,
               std::size_t in_flight, const Transport::OnAnswer& on_answer,
               const Transport::ShouldStop& should_stop) {
    const auto stopped = [&] { return should_stop && should_stop(); };
    in_flight = std::max<std::size_t>(in_flight, 1);
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::size_t next = 0;
    bool exhausted = false;
    std::optional<HttpRequest> spare;
    if (!multi) {
        for (; next < count && !stopped(); ++next) {
            const HttpRequest* request = fetch(next, spare);
            if (request == nullptr) return;
            on_answer(next, sending_error(request->url, "out of memory"));
        }
        return;
    }
    // Room for every connection of the batch once idle, beside those of other
    // requests, so that the next batch finds them open.
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(in_flight * 2));
    // Indexed by request; set while the request is on the wire.
    std::vector<Running> running(count);
    std::size_t active = 0;
    const auto start_more = [&] {
        while (active < in_flight && next < count && !exhausted && !stopped()) {
            const std::size_t i = next++;
            Running& slot = running[i];
            const HttpRequest* fetched = fetch(i, slot.made);
            if (fetched == nullptr) {
                exhausted = true;
                break;
            }
            if (!slot.made) slot.outside = fetched;
            const HttpRequest& request = slot.request();
            auto prepared = prepare(options, request);
            if (!prepared) {
                slot = Running{};
                on_answer(i, std::unexpected(std::move(prepared.error())));
                continue;
            }
            CURL* h = (*prepared)->handle();
            // Waits for a connection that can carry several transfers at once rather
            // than opening one per transfer.
            curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
            curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i + 1));
            if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
                auto answer = finish(**prepared, request.url, CURLE_OUT_OF_MEMORY);
                slot = Running{};
                on_answer(i, std::move(answer));
                continue;
            }
            slot.prepared = std::move(*prepared);
            ++active;
        }
    };
    // Off the wire: the request (for its URL) and what curl worked with.
    const auto take = [&](std::size_t i) {
        Running taken = std::move(running[i]);
        running[i] = Running{};
        curl_multi_remove_handle(multi.get(), taken.prepared->handle());
        curl_easy_setopt(taken.prepared->handle(), CURLOPT_PRIVATE, nullptr);
        --active;
        return taken;
    };

    start_more();
    while (active > 0 && !stopped()) {
        int still_running = 0;
        const CURLMcode performed = curl_multi_perform(multi.get(), &still_running);
        if (performed != CURLM_OK) {
            // The batch itself broke: every request on the wire fails with its text.
            for (std::size_t i = 0; i < running.size(); ++i) {
                if (!running[i].prepared) continue;
                auto taken = take(i);
                forget_request(*taken.prepared);
                on_answer(i, sending_error(taken.request().url, curl_multi_strerror(performed)));
            }
            for (; next < count && !exhausted; ++next) {
                const HttpRequest* request = fetch(next, spare);
                if (request == nullptr) break;
                on_answer(next, sending_error(request->url, curl_multi_strerror(performed)));
            }
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* tag = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
            const auto i = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(tag)) - 1;
            if (i >= running.size() || !running[i].prepared) continue;
            const CURLcode rc = message->data.result;
            auto taken = take(i);
            auto answer = finish(*taken.prepared, taken.request().url, rc);
            taken = Running{};  // a made request's body goes before the next is made
            on_answer(i, std::move(answer));
        }
        start_more();
        if (active == 0) break;
        curl_multi_poll(multi.get(), nullptr, 0, kStopCheckMs, nullptr);
    }
    // Stopped: what is still on the wire is dropped unanswered.
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (!running[i].prepared) continue;
        auto taken = take(i);
        forget_request(*taken.prepared);
    }
}

}  // namespace

void CurlTransport::send_batch(std::span<const HttpRequest> requests, std::size_t in_flight,
                               const OnAnswer& on_answer, const ShouldStop& should_stop) const {
    run_batch(
        options_, requests.size(),
        [&](std::size_t i, std::optional<HttpRequest>&) { return &requests[i]; }, in_flight,
        on_answer, should_stop);
}

void CurlTransport::send_stream(std::size_t count, const MakeRequest& make, std::size_t in_flight,
                                const OnAnswer& on_answer, const ShouldStop& should_stop) const {
    run_batch(
        options_, count,
        [&](std::size_t i, std::optional<HttpRequest>& slot) -> const HttpRequest* {
            slot = make(i);
            return slot ? &*slot : nullptr;
        },
        in_flight, on_answer, should_stop);
}

}  // namespace corvane::core::rest
