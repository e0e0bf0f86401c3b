/*
 * Makes one HTTP exchange with the desktop program out of a route and an optional JSON body.
 * attempt_request reads the token and port from disk and passes them to send_request, which sets
 * up a fresh curl handle and runs it to the end. During that run three callbacks work for it: one
 * may veto the connection, and the other two record headers and body in a shared Exchange. A
 * failure before the final headers becomes NoAnswer; a later one still yields an HttpAnswer, with
 * body_read telling how the body ended.
 */
#include "desktop/bin/desktop_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "desktop/bin/socket_owner.hpp"

namespace corvane::nmh {

namespace {

constexpr std::string_view kAppFolder = "io.tervik.corvane";
constexpr std::string_view kTokenFile = "api_token";
constexpr std::string_view kPortFile = "api_port";
constexpr std::string_view kLoopback = "127.0.0.1";

// The token is 64 characters and the port at most 5 digits; a larger file is not one the
// desktop program wrote, and is not read to its end.
constexpr std::size_t kMaxFileBytes = 4096;

// The result is a view into text, so the string behind it must outlive it. Text of white space
// alone gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char chunk[512];
    bool failed = false;
    // At exactly 4096 bytes the loop runs once more, since only another read tells a file of that
    // size from a longer one. Each pass adds at most 512 bytes, so content stays within 4608.
    while (content.size() <= kMaxFileBytes) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    (void)::close(fd);  // read-only: nothing is lost when closing fails
    // A read error discards what was already read; otherwise a cut token or port could pass for a
    // whole one.
    if (failed || content.size() > kMaxFileBytes) return std::nullopt;
    return content;
}

// The token goes into a header line, so it may hold only what a header value can.
bool fits_header(std::string_view token) {
    // Carriage return and line feed are refused, so a token cannot end its header line and begin
    // another. An empty token passes here; read_endpoint rejects it separately.
    return std::all_of(token.begin(), token.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// State of one transfer, reached by on_header and on_body through their user pointer. It borrows
// the curl handle, which send_request owns, and has to stay in place until curl_easy_perform
// returns.
struct Exchange {
    CURL* curl = nullptr;
    std::string body{};
    bool answered = false;  // the final status line and headers have arrived
    bool too_large = false;
};

// curl calls this for each header line, the status line and the closing blank line included.
// Returning anything but the full length would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        // An interim 1xx answer is followed by the real one.
        if (curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status >= 200) {
            exchange.answered = true;
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    // Cannot wrap below zero, because the body never grows past the limit plus one. With 1,047,550
    // bytes held and 16,384 offered, room is 3: the body ends at 1,047,553 and the transfer stops.
    // A body of exactly 1,047,552 bytes is still accepted.
    const std::size_t room = kMaxDesktopBody + 1 - exchange.body.size();
    exchange.body.append(data, std::min(length, room));
    if (exchange.body.size() > kMaxDesktopBody) {
        exchange.too_large = true;
        return 0;  // taking less than offered stops the transfer
    }
    return length;
}

// Runs once the connection stands and before any byte of the request is sent.
int on_connected(void* /*user*/, char* server_ip, char* client_ip, int server_port,
                 int client_port) {
    // Checked before the casts below, which would otherwise fold a value such as 65616 into port
    // 80.
    const auto in_range = [](int port) { return port > 0 && port <= 65535; };
    if (server_ip == nullptr || client_ip == nullptr || server_ip != kLoopback ||
        client_ip != kLoopback || !in_range(server_port) || !in_range(client_port)) {
        return CURL_PREREQFUNC_ABORT;
    }
    // The client port picks out this very connection in the kernel's socket tables. An abort here
    // leaves answered false, so send_request reports NoAnswer and the token has not left the
    // process.
    return server_end_is_ours(static_cast<std::uint16_t>(server_port),
                              static_cast<std::uint16_t>(client_port))
               ? CURL_PREREQFUNC_OK
               : CURL_PREREQFUNC_ABORT;
}

// Collects the first failure of a series of option settings: a request is made only with
// every option in place, the ownership check above most of all.
class Options {
public:
    explicit Options(CURL* curl) : curl_(curl) {}

    template <typename Value>
    Options& set(CURLoption option, Value value) {
        // curl_easy_setopt is variadic and gets the value in the type it was passed with, so
        // numeric options need a long such as 1L, not an int. After one failure the remaining
        // settings are skipped.
        if (ok_) ok_ = curl_easy_setopt(curl_, option, value) == CURLE_OK;
        return *this;
    }
    bool ok() const { return ok_; }

private:
    CURL* curl_;
    bool ok_ = true;
};

// Appends a copy of line, so a temporary string will do. An empty list passes null, and curl then
// starts a new one.
bool add_header(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;  // the list is untouched and still owned
    (void)list.release();               // head is the same list, one node longer
    // Without the release above, reset would free the old pointer, which is head itself once the
    // list has a node.
    list.reset(head);
    return true;
}

}  // namespace

// An unset, empty or relative XDG_DATA_HOME falls through to HOME: /home/u gives
// /home/u/.local/share/io.tervik.corvane. When neither is absolute, the folder is relative to the
// working directory.
std::filesystem::path data_folder() {
    // Only absolute base folders count, as for the desktop program.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / kAppFolder;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / kAppFolder;
    }
    return std::filesystem::path(".") / kAppFolder;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    text = trim(text);
    // std::from_chars accepts no plus sign, so one is removed first: " +8080\n" gives 8080, while
    // "++80" fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint16_t port = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), port);
    // 65536 does not fit the 16-bit type and is reported as a problem; 0 parses well and needs its
    // own test.
    if (problem != std::errc() || end != text.data() + text.size() || port == 0) {
        return std::nullopt;
    }
    return port;
}

std::expected<Endpoint, NoAnswer> read_endpoint(const std::filesystem::path& folder) {
    const auto token_file = read_small_file(folder / kTokenFile);
    if (!token_file) return std::unexpected(NoAnswer{});
    const std::string_view token = trim(*token_file);
    if (token.empty() || !fits_header(token)) return std::unexpected(NoAnswer{});

    const auto port_file = read_small_file(folder / kPortFile);
    if (!port_file) return std::unexpected(NoAnswer{});
    const auto port = parse_port(*port_file);
    if (!port) return std::unexpected(NoAnswer{});
    // The token is copied because the view points into token_file, which ends with this function.
    return Endpoint{.port = *port, .token = std::string(token)};
}

std::expected<HttpAnswer, NoAnswer> send_request(const Endpoint& endpoint, const Route& route,
                                                 const std::optional<std::string>& body) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return std::unexpected(NoAnswer{});

    HeaderList headers;
    bool headers_ok = add_header(headers, "Authorization: Bearer " + endpoint.token);
    if (body) {
        // Without this line curl would label the body as form data.
        headers_ok = headers_ok && add_header(headers, "Content-Type: application/json");
        // No "100 Continue" round trip before the body.
        headers_ok = headers_ok && add_header(headers, "Expect:");
    }
    if (!headers_ok) return std::unexpected(NoAnswer{});

    Exchange exchange{.curl = curl.get()};
    const std::string url =
        "http://127.0.0.1:" + std::to_string(endpoint.port) + std::string(route.path);
    Options options(curl.get());
    options.set(CURLOPT_URL, url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "http")
        // A proxy from the environment would receive the token: the desktop is only local.
        .set(CURLOPT_PROXY, "")
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_TIMEOUT_MS, kRequestTimeoutMs)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        .set(CURLOPT_HTTPHEADER, headers.get())
        .set(CURLOPT_PREREQFUNCTION, &on_connected)
        .set(CURLOPT_HEADERFUNCTION, &on_header)
        .set(CURLOPT_HEADERDATA, &exchange)
        .set(CURLOPT_WRITEFUNCTION, &on_body)
        .set(CURLOPT_WRITEDATA, &exchange);
    if (body) {
        // curl keeps only the pointer to the body, so the caller's string must last until the
        // transfer ends. The explicit size spares curl from looking for a terminating zero.
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()))
            .set(CURLOPT_POSTFIELDS, body->data());
    } else {
        options.set(CURLOPT_HTTPGET, 1L);
    }
    if (!options.ok()) return std::unexpected(NoAnswer{});

    const CURLcode result = curl_easy_perform(curl.get());
    // Tested before result, since a transfer that failed after the final headers still has a
    // status and part of a body to hand back.
    if (!exchange.answered) return std::unexpected(NoAnswer{});

    HttpAnswer answer;
    if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK) {
        return std::unexpected(NoAnswer{});
    }
    answer.body = std::move(exchange.body);
    // too_large comes first because stopping in on_body also makes result an error. A timeout in
    // mid-body gives interrupted, with the bytes received so far.
    answer.body_read = exchange.too_large   ? BodyRead::too_large
                       : result == CURLE_OK ? BodyRead::complete
                                            : BodyRead::interrupted;
    return answer;
}

// Matches the Transport signature, so main passes it as it is. Unusable files end the attempt
// before a connection is opened.
std::expected<HttpAnswer, NoAnswer> attempt_request(const Route& route,
                                                    const std::optional<std::string>& body) {
    const auto endpoint = read_endpoint(data_folder());
    if (!endpoint) return std::unexpected(NoAnswer{});
    return send_request(*endpoint, route, body);
}

}  // namespace corvane::nmh
