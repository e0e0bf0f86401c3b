/*
 * Keeps one notification connection going per client and turns what the server sends into events.
 * WsClient holds only a shared Control for the running task; the task itself is kept alive by its
 * coroutine, which loops on the Control's strand through token, ticket, connection and back-off.
 * connect, disconnect and close are ordered by one lifecycle lock, and they reach the task through
 * the Control's atomic flags and a wake-up posted to the strand. The two free functions at the end
 * are pure parsers, one for server text frames and one for the connection URL.
 */
#include "core/sync/ws_client.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/blocking.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/rest/shares.hpp"
#include "core/rest/sync.hpp"
#include "core/sync/ws_connection.hpp"

namespace corvane::core::sync {

namespace asio = boost::asio;
using ws_detail::Ended;

namespace {

// With this token an operation's error code, a cancelled wait included, comes back as a value in a
// tuple instead of being thrown into the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The cast truncates, so 1500 ms would read "1s"; the back-off waits logged here are whole seconds
// and lose nothing.
std::string seconds_text(std::chrono::milliseconds delay) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s";
}

// The WebSocket URL's http(s) twin, for the rule on plain text to loopback only.
std::string http_twin(std::string_view url) {
    if (url.starts_with("wss://")) return "https://" + std::string(url.substr(6));
    if (url.starts_with("ws://")) return "http://" + std::string(url.substr(5));
    // connect_once parses the URL first and gives up on any other scheme, so there this line is
    // not reached.
    return std::string(url);
}

// The returned function owns a share of the transport and dereferences it on each call, so it must
// not be null. It is called from the blocking pool, not on the strand, and reduces a failed
// request to a network error carrying its message.
WsTicketFetcher ticket_fetcher(rest::SharedTransport transport) {
    return [transport = std::move(transport)](
               const std::string& ticket_url,
               const common::SecretString& token) -> CoreResult<common::SecretString> {
        auto ticket = rest::request_ws_ticket(*transport, ticket_url, token.view());
        if (!ticket) return std::unexpected(CoreError::network(ticket.error().message));
        return std::move(ticket->ticket);
    };
}

// The strand side of a client. Its coroutines and the host callbacks share backoff_, connected_at_
// and the interrupt without a lock, which holds only as long as they all stay on the strand. Other
// threads may touch just the Control's flags, its emit lock and signal().
class ConnectionTask final : public ws_detail::ConnectionHost {
public:
    ConnectionTask(std::shared_ptr<WsClient::Control> control, const WsClientOptions& options,
                   const WsRuntime& runtime, std::string url, WsTokenSource token_source,
                   std::unique_ptr<WsEventSender> events)
        : control_(std::move(control)),
          options_(options),
          pool_(runtime.blocking_pool),
          url_(std::move(url)),
          ticket_url_(rest::ws_ticket_url(url_)),
          token_source_(std::move(token_source)),
          events_(std::move(events)) {
        // options_ is the task's own copy, so filling in the default fetcher leaves the client's
        // options as they were for the next connect.
        if (!options_.fetch_ticket) options_.fetch_ticket = ticket_fetcher(runtime.transport);
    }

    asio::awaitable<void> run() {
        try {
            co_await loop();
        } catch (const std::exception& e) {
            // Nothing above throws by design; a throw ends this task only.
            common::log_error(std::string("WS: connection task ended: ") + e.what());
        }
        // The sender goes with the task, which closes the listener's channel.
        control_->interrupt = nullptr;
        events_.reset();
    }

private:
    WsClient::Control& control() override { return *control_; }
    bool aborted() const override { return control_->aborted.load(); }
    bool stopped() const override { return control_->stop.load() || aborted(); }
    // Abort wins when both flags are set, as they are after a disconnect, so the end counts as a
    // dropped task and not as a stop to be announced.
    Ended interruption() const override { return aborted() ? Ended::Aborted : Ended::ByStop; }
    void emit(WsEvent event) override {
        // The sender runs while the emit lock is held, and abort() takes the same lock. A send
        // that called back into disconnect on this thread would therefore deadlock.
        control_->send_unless_aborted(events_.get(), std::move(event));
    }
    void connected() override {
        // The query is cut from the logged URL; without a '?' find gives npos and the whole URL is
        // logged.
        common::log_info("WS: connected to " + url_.substr(0, url_.find('?')));
        connected_at_ = options_.clock->monotonic();
        emit(WsEvent{WsEvent::Connected{}});
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds delay) {
        if (options_.sleep) {
            co_await options_.sleep(delay);
            co_return;
        }
        asio::steady_timer timer(control_->strand, delay);
        // Refers to a timer in this coroutine's frame, so it has to be cleared before the frame
        // goes; signal() would otherwise call into a dead timer.
        control_->interrupt = [&timer] { timer.cancel(); };
        // Signalled before the wait began: do not wait at all.
        if (stopped()) timer.cancel();
        co_await timer.async_wait(kTuple);
        control_->interrupt = nullptr;
    }

    // Each failed ticket or connection waits the current delay and then doubles it: 1, 2, 4, 8,
    // 16, 32, then 60 s, where 64 is capped. If the service closes a connection that was up 90 s
    // while the delay stood at 16 s, the delay drops to 1 s, that second is waited, and the next
    // delay is 2 s. Closed after only 10 s, it would have waited the 16 s and gone on to 32.
    asio::awaitable<void> loop() {
        while (!aborted()) {
            auto token = token_source_ ? token_source_() : std::nullopt;
            if (!token) {
                common::log_debug("WS: no token available, waiting...");
                // A missing token is not a failure: the wait is fixed and the back-off stays
                // untouched.
                co_await sleep(kWsNoTokenWait);
                continue;
            }
            // The request blocks, so it runs on the pool while the strand stays free for signals.
            // The lambda borrows the token from this frame, which is why the token is reset only
            // after the await.
            auto ticket = co_await common::async::run_blocking(
                *pool_, [&] { return options_.fetch_ticket(ticket_url_, *token); });
            token.reset();
            if (aborted()) co_return;
            if (!ticket) {
                common::log_warn(
                    "WS: failed to get ticket: " + common::log_escape(ticket.error().message()) +
                    ", retrying in " + seconds_text(backoff_.delay()));
                co_await sleep(backoff_.delay());
                backoff_.double_delay();
                continue;
            }
            const auto outcome = co_await connect_once(*ticket);
            ticket->clear();
            if (aborted()) co_return;
            if (!outcome) {
                emit(WsEvent{WsEvent::Disconnected{}});
                common::log_warn(
                    "WS: connection error: " + common::log_escape(outcome.error().message()) +
                    ", reconnecting in " + seconds_text(backoff_.delay()));
            } else if (*outcome == Ended::ByStop) {
                emit(WsEvent{WsEvent::Disconnected{}});
                common::log_info("WS: stopped by user");
                co_return;
            } else {
                emit(WsEvent{WsEvent::Disconnected{}});
                // Closed by the service: a fresh start only after it had stayed up.
                backoff_.connection_ended(std::chrono::duration_cast<std::chrono::milliseconds>(
                    options_.clock->monotonic() - connected_at_));
            }
            // Both kinds of lost connection wait here, and doubling comes after the wait, so the
            // delay named in the log is the one actually waited.
            co_await sleep(backoff_.delay());
            if (aborted()) co_return;
            if (stopped()) {
                common::log_info("WS: stopped during backoff");
                co_return;
            }
            backoff_.double_delay();
        }
    }

    asio::awaitable<CoreResult<Ended>> connect_once(const common::SecretString& ticket) {
        const auto failed = [](std::string detail) -> CoreResult<Ended> {
            return std::unexpected(CoreError::network("WS connect failed: " + detail));
        };
        // Both checks come before any network use. Their failures are returned like a failed
        // connection, so a bad URL is retried with back-off and does not end the task.
        const auto parts = parse_ws_url(url_);
        if (!parts) co_return failed("not a ws:// or wss:// URL");
        if (auto allowed = rest::check_url_allowed(http_twin(url_)); !allowed) {
            co_return failed(allowed.error());
        }
        std::string target = parts->target;
        // The ticket joins an existing query or starts one: "/ws" becomes "/ws?ticket=...",
        // "/ws?v=2" becomes "/ws?v=2&ticket=...". Encoding keeps a '&' or '#' inside the ticket
        // from splitting it.
        target += target.find('?') == std::string::npos ? '?' : '&';
        target += "ticket=" + rest::urlencoding(ticket.view());
        // Holds references to parts, target and the CA file option, so target may be wiped only
        // once the connection's await has finished.
        const ws_detail::ConnectionParams params{*parts, target, options_.handshake_timeout,
                                                 options_.read_idle_timeout,
                                                 options_.extra_ca_file};
        CoreResult<Ended> result;
        if (parts->tls) {
            result = co_await ws_detail::run_tls_connection(*this, params);
        } else {
            result = co_await ws_detail::run_plain_connection(*this, params);
        }
        common::secure_wipe(target.data(), target.size());
        co_return result;
    }

    std::shared_ptr<WsClient::Control> control_;
    WsClientOptions options_;
    asio::thread_pool* pool_;
    // Must stay declared before ticket_url_, which is computed from it during member
    // initialisation.
    std::string url_;
    std::string ticket_url_;
    WsTokenSource token_source_;
    std::unique_ptr<WsEventSender> events_;
    WsBackoff backoff_;
    // Set by connected() and read when a connection ends without an error, to tell how long it was
    // up.
    common::MonotonicInstant connected_at_;
};

}  // namespace

WsClient::WsClient(WsClientOptions options) : options_(std::move(options)) {}

// Does not wait for the task to finish. The task works on its own copy of the options and a shared
// Control, so it needs nothing of the client afterwards.
WsClient::~WsClient() { disconnect(); }

void WsClient::connect(const WsRuntime& runtime, std::string url, WsTokenSource token_source,
                       std::unique_ptr<WsEventSender> events) {
    const std::lock_guard lifecycle(lifecycle_mutex_);
    // Returning here destroys the event sender, so the listener's channel closes at once.
    if (closed_) return;
    disconnect_locked();
    auto control = std::make_shared<Control>(asio::make_strand(runtime.executor));
    {
        std::unique_lock lock(stop_mutex_);
        stop_tx_ = control;
    }
    // The coroutine's lambda holds this pointer until run() returns; the client keeps only the
    // Control.
    auto task = std::make_shared<ConnectionTask>(control, options_, runtime, std::move(url),
                                                 std::move(token_source), std::move(events));
    asio::co_spawn(
        control->strand, [task]() -> asio::awaitable<void> { co_await task->run(); },
        asio::detached);
    {
        std::unique_lock lock(task_mutex_);
        task_handle_ = std::move(control);
    }
}

void WsClient::disconnect() {
    const std::lock_guard lifecycle(lifecycle_mutex_);
    disconnect_locked();
}

void WsClient::close() {
    const std::lock_guard lifecycle(lifecycle_mutex_);
    closed_ = true;
    disconnect_locked();
}

// Needs lifecycle_mutex_ held. Taking the handles out by exchange makes a second call find nothing
// to do. The external stop runs after task_mutex_ is released, so it may ask connected(), but it
// must not call connect, disconnect or close, which would lock the lifecycle mutex again.
void WsClient::disconnect_locked() {
    std::shared_ptr<Control> stop;
    {
        std::unique_lock lock(stop_mutex_);
        stop = std::exchange(stop_tx_, nullptr);
    }
    std::shared_ptr<Control> task;
    std::function<void()> external;
    {
        std::unique_lock lock(task_mutex_);
        task = std::exchange(task_handle_, nullptr);
        external = std::exchange(external_stop_, nullptr);
    }
    // The abort is marked before the stop: a task woken by the stop in between would
    // otherwise end as stopped and still send its Disconnected event. An event on its
    // way is let through first, so none arrives once this returns.
    if (task) task->abort();
    if (stop) {
        stop->stop.store(true);
        stop->signal();
    }
    if (task) task->signal();
    if (external) external();
}

// Also true while the task waits between attempts; it does not say that a socket is open.
bool WsClient::connected() const {
    std::shared_lock lock(task_mutex_);
    return task_handle_ != nullptr || external_stop_ != nullptr;
}

void WsClient::set_connection(std::function<void()> stop) {
    std::function<void()> previous;
    {
        std::unique_lock lock(task_mutex_);
        // The new stop is in place before the old one is called, and the call is made outside the
        // lock.
        previous = std::exchange(external_stop_, std::move(stop));
    }
    if (previous) previous();
}

// Text that is not JSON gives an empty result. JSON that is no object has no members, so it ends
// up as an unknown type with an empty name.
WsServerMessage parse_server_message(std::string_view text) {
    WsServerMessage out;
    auto parsed = common::json::parse(text);
    if (!parsed) return out;
    const common::json::Value& value = *parsed;
    const auto member = [&](const char* key) -> const common::json::Value* {
        if (!value.is_object()) return nullptr;
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto* m = member(key);
        if (m == nullptr || !m->is_string()) return std::nullopt;
        return m->get<std::string>();
    };
    const std::string type = text_of("type").value_or("");
    if (type == "sync_notify") {
        // Stays 0 when the revision is absent, not an integer or above the signed 64-bit maximum
        // of 9223372036854775807; the event is produced all the same.
        std::int64_t revision = 0;
        if (const auto* r = member("revision")) {
            if (r->is_number_integer() && !r->is_number_unsigned()) {
                revision = r->get<std::int64_t>();
            } else if (r->is_number_unsigned() &&
                       r->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                revision = static_cast<std::int64_t>(r->get<std::uint64_t>());
            }
        }
        out.event = WsEvent{WsEvent::SyncNotify{revision}};
    } else if (type == "device_revoked") {
        out.event = WsEvent{WsEvent::DeviceRevoked{}};
    } else if (type == "force_logout") {
        // The default replaces only a missing or non-string reason; an empty string is passed on
        // as it is.
        out.event = WsEvent{WsEvent::ForceLogout{text_of("reason").value_or("Unknown")}};
    } else if (type == "force_reauth") {
        out.event = WsEvent{WsEvent::ForceReauth{
            text_of("reason").value_or("Credentials changed — please re-authenticate")}};
    } else if (type == "share_received") {
        auto id = text_of("share_id");
        // Without a usable id there is nothing to report, so the message is dropped.
        if (id && !id->empty()) out.event = WsEvent{WsEvent::ShareReceived{std::move(*id)}};
    } else if (type == "ping") {
        out.answer_pong = true;
    } else {
        common::log_debug("WS: unknown message type: " + common::log_escape(type));
    }
    return out;
}

std::optional<WsUrlParts> parse_ws_url(std::string_view url) {
    WsUrlParts parts;
    if (url.starts_with("wss://")) {
        parts.tls = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    // For "host:8443/ws?x=1#top", left after the scheme, the cut is at 9: the authority is
    // "host:8443" and the rest "/ws?x=1#top". The colon at 4 gives host and port, and the fragment
    // is dropped later, leaving "/ws?x=1" as the target.
    const auto path_at = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, path_at);
    std::string_view rest = path_at == std::string_view::npos ? "" : url.substr(path_at);
    if (rest.starts_with('#')) rest = "";
    // User info is refused; an '@' in the path or query does not matter, since only the authority
    // is searched.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[v6]:81" the bracket closes at 3, so two characters from index 1 give "v6" and what
        // follows is ":81". Anything but a colon after the bracket is refused.
        parts.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (parts.host.empty()) return std::nullopt;
    if (port.empty()) {
        parts.port = parts.tls ? "443" : "80";
    } else {
        // At most five digits pass, so stoi below can neither throw nor overflow; 99999 gets that
        // far and fails the range check.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        if (std::stoi(std::string(port)) > 65535) return std::nullopt;
        parts.port = std::string(port);
    }
    const auto hash = rest.find('#');
    parts.target = std::string(rest.substr(0, hash));
    // A request target has to begin with a slash: an empty one becomes "/", and "?x=1" becomes
    // "/?x=1".
    if (parts.target.empty() || parts.target.front() == '?') parts.target.insert(0, "/");
    return parts;
}

}  // namespace corvane::core::sync
