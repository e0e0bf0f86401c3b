#include "desktop/services/passkey_ceremony.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "crypto/hash.hpp"
#include "desktop/services/cbor_writer.hpp"
#include "desktop/state/passkey_error.hpp"
#include "vault/site_match.hpp"
#include "vault/url_host.hpp"

namespace corvane::desktop::passkey {

namespace {

using common::json::Value;
using Result = AppResult<Value>;

// The slot the one reply crosses in, and what else the waiting task looks at.
struct Waiting {
    Wakeup wakeup;
    std::atomic<bool> expired{false};
    std::mutex mutex;  // guards the two below
    std::optional<Result> reply;
    bool closed = false;  // the sender went without replying
};

// The sending side of the reply: one reply at most; going without one closes the slot.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) = delete;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() {
        if (!waiting_) return;
        {
            std::lock_guard lock(waiting_->mutex);
            waiting_->closed = true;
        }
        waiting_->wakeup.notify();
    }

    void send(Result result) && {
        const std::shared_ptr<Waiting> waiting = std::move(waiting_);
        {
            std::lock_guard lock(waiting->mutex);
            waiting->reply = std::move(result);
        }
        waiting->wakeup.notify();
    }

private:
    std::shared_ptr<Waiting> waiting_;
};

// Where the authenticator's answer goes: turned into the credential JSON and sent as the
// one reply. The authenticator may answer from any thread.
class Delegate {
public:
    Delegate(ReplySender sender, bool assertion, std::string client_data_json)
        : sender_(std::move(sender)),
          assertion_(assertion),
          client_data_json_(std::move(client_data_json)) {}

    void completed(const os::PasskeyOutcome& outcome) {
        reply(answer(outcome, assertion_, client_data_json_));
    }

    // The first reply is sent; later ones are dropped.
    void reply(Result result) {
        std::optional<ReplySender> sender;
        {
            std::lock_guard lock(mutex_);
            if (sender_) {
                sender.emplace(std::move(*sender_));
                sender_.reset();
            }
        }
        if (sender) std::move(*sender).send(std::move(result));
    }

private:
    std::mutex mutex_;
    std::optional<ReplySender> sender_;
    const bool assertion_;
    const std::string client_data_json_;
};

struct Flight {
    std::unique_ptr<os::PasskeyFlight> flight;
    std::shared_ptr<Delegate> delegate;
};

// The ceremonies under way. Used on the main thread only; every thread would have a
// table of its own.
std::map<common::Uuid, Flight>& flights() {
    thread_local std::map<common::Uuid, Flight> table;
    return table;
}

struct Job {
    std::shared_ptr<const PasskeyPlatform> platform;
    std::shared_ptr<os::MainThread> main_thread;
    Options options;
    CancelReceiver cancelled;
    common::Uuid request_id;
    ReplySender sender;
};

// On the main thread: refuses what cannot run, else hands the request to the
// authenticator and keeps its flight until the waiting side is done with it.
void run_job(Job job) {
    auto reply = [&](std::string_view code) {
        std::move(job.sender).send(std::unexpected(error(code)));
    };
    if (job.cancelled.cancelled()) return reply(kPasskeyCanceled);
    const std::string origin = "https://" + job.options.rp_id;
    const std::shared_ptr<os::PasskeyAuthenticator> authenticator = job.platform->authenticator();
    if (!authenticator || !available(*job.platform, job.options.rp_id, std::span(&origin, 1)) ||
        !job.main_thread->is_current()) {
        return reply(kPasskeyUnavailable);
    }
    auto built = build_request(job.options);
    if (!built) return std::move(job.sender).send(std::unexpected(std::move(built.error())));

    auto delegate = std::make_shared<Delegate>(std::move(job.sender), job.options.assertion,
                                               std::move(built->client_data_json));
    std::unique_ptr<os::PasskeyFlight> flight = authenticator->start(
        std::move(built->request),
        [delegate](os::PasskeyOutcome outcome) { delegate->completed(outcome); });
    // An earlier flight under this id is let go without being cancelled.
    flights().insert_or_assign(job.request_id,
                               Flight{.flight = std::move(flight), .delegate = delegate});
}

// On the main thread: cancels and lets go of the request's flight, if it has one.
void remove_flight(const common::Uuid& request_id) {
    auto& table = flights();
    const auto it = table.find(request_id);
    if (it == table.end()) return;
    const Flight flight = std::move(it->second);
    table.erase(it);
    if (flight.flight) flight.flight->cancel();
}

// Posts the removal of the ceremony's flight when the waiting side is done with it,
// however that ends.
class Cleanup {
public:
    Cleanup(std::shared_ptr<os::MainThread> main_thread, common::Uuid request_id)
        : main_thread_(std::move(main_thread)), request_id_(request_id) {}
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() {
        if (!main_thread_) return;
        (void)main_thread_->post(  // a main loop that has ended keeps no flight
            [id = request_id_] { remove_flight(id); });
    }

private:
    std::shared_ptr<os::MainThread> main_thread_;
    common::Uuid request_id_;
};

std::string base64url(std::span<const std::uint8_t> bytes) {
    return common::base64url_encode(bytes);
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> associated_domains(std::span<const std::string> service_urls) {
    std::vector<std::string> domains;
    for (const std::string& url : service_urls) {
        // A service reached without TLS vouches for nothing: anyone on the way could speak
        // for it and ask for a credential of another site.
        if (!is_https(url)) continue;
        const vault::UrlHost parsed = vault::parse_url_host(url);
        if (parsed.kind != vault::UrlHost::Kind::host || !valid_rp(parsed.host)) continue;
        const std::optional<std::string> registrable = vault::registrable_domain(parsed.host);
        std::string_view domain = parsed.host;
        for (;;) {
            domains.push_back("webcredentials:" + std::string(domain));
            if (!registrable || domain == *registrable || !domain.ends_with("." + *registrable)) {
                break;
            }
            domain.remove_prefix(domain.find('.') + 1);
        }
    }
    return domains;
}

bool available(const PasskeyPlatform& platform, std::string_view rp,
               std::span<const std::string> origins) {
    const std::vector<std::string> urls = platform.service_urls();
    if (!trusted_domain(rp, origins, associated_domains(urls))) return false;
    const std::shared_ptr<os::PasskeyAuthenticator> authenticator = platform.authenticator();
    return authenticator && authenticator->present();
}

AppResult<BuiltRequest> build_request(const Options& options) {
    if (!options.assertion && !options.user) return std::unexpected(error(kPasskeyInvalid));
    // The members in the order WebAuthn clients write them; nothing here needs escaping
    // (base64url, and a relying party `valid_rp` accepted).
    std::string client_data = R"({"type":")";
    client_data += options.assertion ? "webauthn.get" : "webauthn.create";
    client_data += R"(","challenge":")" + base64url(options.challenge);
    client_data += R"(","origin":"https://)" + options.rp_id + R"(","crossOrigin":false})";

    BuiltRequest built{.request = {.rp_id = options.rp_id,
                                   .client_data_hash = {},
                                   .credentials = options.credentials,
                                   .user = std::nullopt,
                                   .assertion = options.assertion},
                       .client_data_json = std::move(client_data)};
    crypto::Sha256 hash;
    hash.update(crypto::as_bytes(built.client_data_json));
    built.request.client_data_hash = hash.finish();
    if (options.user) {
        built.request.user = os::PasskeyUser{.id = options.user->id,
                                             .name = options.user->name,
                                             .display_name = options.user->display_name};
    }
    return built;
}

AppResult<Value> answer(const os::PasskeyOutcome& outcome, bool assertion,
                        std::string_view client_data_json) {
    const std::span<const std::uint8_t> client_data = crypto::as_bytes(client_data_json);
    if (const auto* failure = std::get_if<os::PasskeyFailure>(&outcome)) {
        return std::unexpected(error(
            *failure == os::PasskeyFailure::Declined ? kPasskeyCanceled : kPasskeyUnavailable));
    }
    if (assertion) {
        const auto* signed_in = std::get_if<os::PasskeyAssertion>(&outcome);
        if (signed_in == nullptr) return std::unexpected(error(kPasskeyInvalid));
        Value response = Value::object();
        response["authenticatorData"] = base64url(signed_in->authenticator_data);
        response["signature"] = base64url(signed_in->signature);
        response["userHandle"] =
            signed_in->user_handle.empty() ? Value() : Value(base64url(signed_in->user_handle));
        return credential_json(signed_in->credential_id, client_data, response);
    }
    const auto* made = std::get_if<os::PasskeyRegistration>(&outcome);
    if (made == nullptr || made->authenticator_data.empty()) {
        return std::unexpected(error(kPasskeyInvalid));
    }
    Value response = Value::object();
    response["attestationObject"] = base64url(none_attestation_object(made->authenticator_data));
    response["transports"] = made->transports;
    return credential_json(made->credential_id, client_data, response);
}

boost::asio::awaitable<AppResult<Value>> authorize(std::shared_ptr<const PasskeyPlatform> platform,
                                                   std::shared_ptr<const Lease> lease,
                                                   Options options,
                                                   std::optional<CancelReceiver> stop) {
    if (auto live = lease->ensure(); !live) co_return std::unexpected(std::move(live.error()));
    const auto executor = co_await boost::asio::this_coro::executor;
    auto waiting = std::make_shared<Waiting>();
    const std::shared_ptr<Wakeup> wakeup(waiting, &waiting->wakeup);
    const CancelReceiver cancelled = lease->cancel_signal();
    const CancelListening on_cancel = cancelled.listen(wakeup);
    std::optional<CancelListening> on_stop;
    if (stop) on_stop.emplace(stop->listen(wakeup));
    const std::shared_ptr<os::MainThread> main_thread = platform->main_thread();
    const Cleanup cleanup(main_thread, lease->request_id());

    // The limit counts from the posting of the job; it is set just before, so that it
    // runs whenever the job does.
    const std::unique_ptr<CeremonyTimer> limit =
        lease->timers().start_timer(executor, kCeremonyLimit, [waiting] {
            waiting->expired.store(true);
            waiting->wakeup.notify();
        });
    auto job = std::make_shared<Job>(Job{.platform = platform,
                                         .main_thread = main_thread,
                                         .options = std::move(options),
                                         .cancelled = lease->cancel_signal(),
                                         .request_id = lease->request_id(),
                                         .sender = ReplySender(waiting)});
    if (!main_thread || !main_thread->post([job] { run_job(std::move(*job)); })) {
        co_return std::unexpected(error(kPasskeyUnavailable));
    }
    job.reset();
    for (;;) {
        if (cancelled.cancelled() || (stop && stop->cancelled())) {
            co_return std::unexpected(error(kPasskeyCanceled));
        }
        std::optional<Result> reply;
        bool closed = false;
        {
            std::lock_guard lock(waiting->mutex);
            reply = std::exchange(waiting->reply, std::nullopt);
            closed = waiting->closed;
        }
        if (reply) co_return std::move(*reply);
        if (closed) co_return std::unexpected(error(kPasskeyUnavailable));
        if (waiting->expired.load()) co_return std::unexpected(error(kPasskeyExpired));
        co_await waiting->wakeup.wait();
    }
}

}  // namespace corvane::desktop::passkey
