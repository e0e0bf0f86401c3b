/*
 * Answers the HTTP requests and WebSocket upgrades the network side hands over, and keeps the
 * in-memory state around them: failure counts, single-use tickets, open connections, held-back
 * last-sync stamps. A request goes through handle: an update answer if there is one, then the
 * router, a queued injection, the bearer check and the route's handler. A WebSocket starts with
 * admit_websocket, then ws_opened and ws_closed keep the connection table that the notify methods
 * read. Apart from Gate, nothing here takes a lock, so calls must stay on the service's one
 * thread. The last part holds controls that set up accounts and devices directly and inspect what
 * was stored or received.
 */
#include "cloud/service.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/routes/users.hpp"
#include "cloud/tokens.hpp"
#include "cloud/updates.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace {

bool is_loopback(std::string_view address) {
    return address == "::1" || address.starts_with("127.") || address.starts_with("::ffff:127.");
}

// The service's own route: the upgrade is answered by admit_websocket, and a
// plain request for it is refused.
constexpr RouteSpec kWebSocketRoute{Route::WebSocket, Access::Open, nullptr};

// The constructor builds the router from this list once, so a family's routes have to be in its
// table before the service is opened.
std::vector<RouteSpec> all_routes() {
    std::vector<RouteSpec> out{kWebSocketRoute};
    for (const auto& family : route_families())
        out.insert(out.end(), family.routes.begin(), family.routes.end());
    return out;
}

// Stands in when an AccountSpec brings no keys. The lengths differ by kind, 64 bytes for the enc_
// fields and 32 for the public keys and fingerprint, and each has its own fill byte, so two
// swapped fields compare unequal.
AccountKeys placeholder_keys() {
    AccountKeys keys;
    keys.enc_symmetric_key = Bytes(64, 0x11);
    keys.kdf = KdfSettings{"argon2id", 65536, 3, 4};
    keys.enc_vault_key = Bytes(64, 0x22);
    keys.enc_share_ed25519_sk = Bytes(64, 0x33);
    keys.enc_share_x25519_sk = Bytes(64, 0x44);
    keys.share_ed25519_pk = Bytes(32, 0x55);
    keys.share_x25519_pk = Bytes(32, 0x66);
    keys.share_pubkey_fingerprint = Bytes(32, 0x77);
    return keys;
}

}  // namespace

// ---- Gate

void Gate::release() {
    // The wakes are taken out under the lock but run after it is let go: a wake that calls back
    // into the gate would otherwise deadlock on mutex_. A second release finds the list empty and
    // wakes nobody twice.
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        wakes.swap(wakes_);
    }
    changed_.notify_all();
    for (auto& wake : wakes) wake();
}

bool Gate::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

// True means the caller is held and release will run `wake`, on the releasing thread. False means
// the gate was already open: `wake` is discarded without being called, and the caller must go on
// by itself.
bool Gate::hold(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        // Counts arrivals, including those the open gate lets straight through, and is not lowered
        // again on release.
        ++held_;
        if (released_) {
            changed_.notify_all();
            return false;
        }
        wakes_.push_back(std::move(wake));
    }
    changed_.notify_all();
    return true;
}

std::size_t Gate::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

// Waits for `count` arrivals since the gate was made, not for that many still waiting. False means
// the timeout passed first; a count of 0 is met at once.
bool Gate::wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

// ---- Service

Service::Service(ServiceOptions options, std::unique_ptr<Store> store)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<common::SystemClock>()),
      store_(std::move(store)),
      router_(all_routes()),
      credential_failures_(options_.credential_backoff),
      second_factor_failures_(options_.second_factor_backoff),
      address_failures_(options_.address_limit),
      alerts_(RateLimit{1, std::chrono::seconds(3600)}),
      verify_failures_(options_.verify_limit),
      resends_(options_.resend_limit),
      mail_addresses_(options_.mail_address_limit),
      registrations_(options_.registration_limit),
      reset_requests_(options_.reset_request_limit),
      reset_request_addresses_(options_.reset_request_address_limit) {}

// Stamps still held in memory would be lost with the object. After a flush that succeeded there
// are none left, and this one does nothing.
Service::~Service() { flush(); }

DbResult<std::unique_ptr<Service>> Service::open(ServiceOptions options,
                                                 const std::filesystem::path& database) {
    auto store = Store::open(database);
    if (!store) return std::unexpected(std::move(store.error()));
    // The families' tables must exist before a Service does, since its handlers query them from
    // the first request. An error here ends the open and no Service is made.
    for (const auto& family : route_families())
        CLOUD_TRY((*store)->add_tables(family.name, family.schema));
    return std::unique_ptr<Service>(new Service(std::move(options), std::move(*store)));
}

// The clock moved by offset_ in whole seconds. Expiries, waits and sweeps in this file take their
// time from here, so changing the offset ages them all together.
common::Timestamp Service::now() const {
    auto t = clock_->now();
    t.seconds += offset_.count();
    return t;
}

// Held stamps are written on every tick, while the clean-up below runs only once per sweep_every.
// With 60 seconds and a last sweep at second 1000, a tick at 1059 stops after the flush and one at
// 1060 sweeps. The first tick has no last sweep and goes straight on.
void Service::tick() {
    flush();
    const auto at = now();
    if (last_sweep_ && at.seconds - last_sweep_->seconds < options_.sweep_every.count()) return;
    // Set before the work, so a sweep that fails waits for the next interval rather than being
    // tried again on each tick.
    last_sweep_ = at;
    if (options_.mailer) options_.mailer->prune(at, options_.outbox_keep);
    const std::int64_t now_ms = at.unix_millis();
    // The second argument is a cut-off in the past: with a keep time of 60 seconds it is now_ms -
    // 60000.
    auto swept = store_->sweep(now_ms, now_ms - options_.retired_refresh_keep.count() * 1000);
    if (!swept) common::log_warn("cloud: expired rows not removed: " + swept.error().message);
    for (const auto& family : route_families())
        if (family.sweep != nullptr) family.sweep(*this, at);
}

// The stamps leave memory only after the store has taken the whole batch, so a failed write loses
// nothing while the service lives.
void Service::flush() {
    if (stamps_.empty()) return;
    const std::vector<std::pair<common::Uuid, common::Timestamp>> batch(stamps_.begin(),
                                                                        stamps_.end());
    auto written = store_->touch_last_sync(batch);
    if (!written) {
        // Kept for the next batch; a full disk must not fill the log as well.
        if (!stamps_failing_)
            common::log_warn("cloud: last-sync stamps not written: " + written.error().message);
        // Silences the warning until a write succeeds again: a run of failing ticks logs one line,
        // and a later, separate failure logs anew.
        stamps_failing_ = true;
        return;
    }
    stamps_failing_ = false;
    stamps_.clear();
}

// A newer stamp replaces the held one, so however often a device syncs between two ticks, it costs
// a single entry in the batch.
void Service::stamp_last_sync(const common::Uuid& device, common::Timestamp when) {
    stamps_[device] = when;
}

// The store lags behind by whatever has not been flushed. A held stamp is the newer one and
// overrides the row that was read; devices without one keep the stored value.
void Service::apply_held_stamps(std::vector<Device>& devices) const {
    for (auto& device : devices) {
        const auto held = stamps_.find(device.id);
        if (held != stamps_.end()) device.last_sync = held->second;
    }
}

// Callers change their state first and call this last, so a hook that looks at the service sees
// the result. Within handle that is before the answer has gone back to the caller.
void Service::event() {
    if (event_hook_) event_hook_();
}

// Copies the request, headers and body included, so the record outlives it. The route is empty for
// update downloads and for requests no route matched.
void Service::record(const HttpRequest& request, std::optional<Route> route) {
    if (!options_.test_mode) return;
    recorded_.push_back(RecordedRequest{.route = route,
                                        .method = request.method,
                                        .path = std::string(request.path()),
                                        .query = std::string(request.query()),
                                        .headers = request.headers,
                                        .body = request.body});
}

// Uses up one injection per request, oldest first. A queue that has run dry stays in the map,
// hence the check for an empty one.
std::optional<Injection> Service::take_injection(Route route) {
    auto found = injections_.find(route);
    if (found == injections_.end() || found->second.empty()) return std::nullopt;
    Injection injection = std::move(found->second.front());
    found->second.pop_front();
    return injection;
}

// New injections line up behind those already queued: injecting A twice and then B once on a route
// gives its next three requests A, A, B.
void Service::inject(Route route, Injection injection, std::size_t count) {
    auto& queue = injections_[route];
    for (std::size_t i = 0; i < count; ++i) queue.push_back(injection);
}

Answer Service::handle(const HttpRequest& request) {
    // The update folder gets the first look. When it answers, neither the router, an injection nor
    // the bearer check is reached.
    if (options_.updates_folder) {
        if (auto update = update_answer(*options_.updates_folder, request)) {
            record(request, std::nullopt);
            event();
            return Answer::of(std::move(*update));
        }
    }
    const Router::Match matched = router_.match(request.method, request.path());
    const std::optional<Route> route =
        matched.spec ? std::optional(matched.spec->route) : std::nullopt;
    record(request, route);
    Answer answer;
    // Three cases have no handler to run: a route that exists only for the upgrade (400), a known
    // path with the wrong method (405) and an unknown path (404). They return before
    // take_injection, so a queued injection is not spent on them.
    if (!matched.spec || matched.spec->handler == nullptr) {
        if (matched.spec) {
            answer.response = message_answer(400, "WebSocket upgrade required");
        } else if (matched.path_known) {
            answer.response = message_answer(405, "Method not allowed");
        } else {
            answer.response = message_answer(404, "Not found");
        }
        event();
        return answer;
    }
    const auto injection = take_injection(*route);
    // Only a status or a body replaces the answer. An injection with nothing but headers, a fault,
    // a delay or a gate leaves the handler's answer in place and adds to it.
    const bool replaced = injection && (injection->status || injection->body);
    // The handler runs for its effects and its answer is thrown away: the client sees the injected
    // failure although the write took place. Without after_handler the request touches nothing,
    // not even the token check.
    if (replaced && injection->after_handler) run_handler(matched, request, injection->fault);
    if (replaced) {
        answer.response = HttpResponse{.status = injection->status.value_or(200),
                                       .headers = injection->headers,
                                       .body = injection->body.value_or(""),
                                       .content_type = injection->content_type};
    } else {
        answer.response = run_handler(matched, request, injection ? injection->fault : Fault::None);
        if (injection) {
            for (const auto& header : injection->headers) answer.response.headers.push_back(header);
        }
    }
    // These are only noted in the answer. Waiting here would hold up the service's thread, and
    // with it every other request.
    if (injection) {
        answer.delay = injection->delay;
        answer.gate = injection->gate;
        answer.drop_connection = injection->drop_connection;
    }
    event();
    return answer;
}

// Does the token check for routes that ask for one, then calls the handler. On other routes
// call.bearer stays null, and their handlers must not read through it.
HttpResponse Service::run_handler(const Router::Match& matched, const HttpRequest& request,
                                  Fault fault) {
    RouteCall call{.request = request,
                   .bearer = nullptr,
                   .ids = matched.ids,
                   .numbers = matched.numbers,
                   .texts = matched.texts,
                   .fault = fault};
    // Declared outside the branch because call.bearer points into it and has to stay valid until
    // the handler returns.
    std::optional<Bearer> bearer;
    if (matched.spec->access == Access::Bearer) {
        HttpResponse refusal;
        bearer = authenticate(request, refusal);
        if (!bearer) return refusal;
        call.bearer = &*bearer;
    }
    return matched.spec->handler(*this, call);
}

// An empty result means `refusal` is the answer to send: 401 by default, 500 when the lookup
// itself failed. On success `refusal` still holds the 401 and is to be ignored.
std::optional<Bearer> Service::authenticate(const HttpRequest& request, HttpResponse& refusal) {
    refusal = unauthorized();
    const auto header = request.header("authorization");
    if (!header) return std::nullopt;
    // The scheme is case-insensitive; the token is the rest of the value.
    constexpr std::string_view kScheme = "bearer ";
    // Refuses a value that is the bare scheme, "Bearer " with its seven characters, and keeps the
    // index in the loop below within the header.
    if (header->size() <= kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = (*header)[i];
        // Folds ASCII capitals only, independent of the locale, so "BEARER x" and "bearer x" give
        // the same token.
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return std::nullopt;
    }
    const std::string_view token = trim(header->substr(kScheme.size()));
    // The store knows tokens only by this hash; issue_device must hash them the same way or no
    // token would be found.
    const std::string hash = sha256_hex(token);
    auto bearer = store_->bearer(hash, now().unix_millis());
    if (!bearer) {
        common::log_error("cloud: token lookup failed: " + bearer.error().message);
        refusal = internal_error();
        return std::nullopt;
    }
    if (*bearer && !(*bearer)->used) {
        // Once per token. Unwritten (a full disk), the request still goes on; the mark only
        // stops a lost refresh answer from being retried once the answer proved to arrive.
        auto marked = store_->mark_access_used(hash);
        if (!marked)
            common::log_warn("cloud: access token use not recorded: " + marked.error().message);
    }
    // Still empty when the store has no bearer for this hash; the 401 set at the top is then the
    // answer.
    return *bearer;
}

// ---- Rate limits

namespace {

// A credential's failures are kept per account and source; the newline cannot
// stand in either.
std::string credential_key(std::string_view email, const HttpRequest& request) {
    return std::string(email) + '\n' + request.remote_address;
}

// By id rather than e-mail address, so the counts do not start afresh when the address changes.
std::string account_key(const Account& account) { return std::to_string(account.id); }

}  // namespace

// Answers with the refusal to send, or nothing when the attempt may go ahead. It only reads the
// counts; count_failure and clear_failures change them once the outcome is known.
std::optional<HttpResponse> Service::limited(std::string_view email, const HttpRequest& request,
                                             bool proven) {
    const auto at = now();
    // Held back whether or not the credential is right, so that a wait tells nothing.
    const auto source_wait = credential_failures_.retry_after(credential_key(email, request), at);
    // Clients on loopback all share one address, so one client's failures would hold back the
    // rest. A proven caller there skips the address limit, but not the one kept for its
    // credential.
    const bool shared_address = is_loopback(request.remote_address);
    const auto address_wait = proven && shared_address
                                  ? std::nullopt
                                  : address_failures_.retry_after(request.remote_address, at);
    if (!source_wait && !address_wait) return std::nullopt;
    // The longer wait is reported, as a retry after the shorter one would be refused again: waits
    // of 5 and 30 give 30.
    return rate_limited(std::max(source_wait.value_or(0), address_wait.value_or(0)));
}

// Each failure counts twice. Guesses spread over many accounts stay low per credential but add up
// under the one address.
void Service::count_failure(std::string_view email, const HttpRequest& request) {
    const auto at = now();
    credential_failures_.record_failure(credential_key(email, request), at);
    address_failures_.record_failure(request.remote_address, at);
}

// The address keeps its count: otherwise one right sign-in in between would wipe the trace of
// guesses at other accounts.
void Service::clear_failures(std::string_view email, const HttpRequest& request) {
    credential_failures_.clear(credential_key(email, request));
}

// Counted per account without the source, unlike passwords, so moving to another address does not
// bring fresh guesses at the code.
std::optional<HttpResponse> Service::second_factor_limited(const Account& account,
                                                           const HttpRequest& request) {
    const auto at = now();
    const auto account_wait = second_factor_failures_.retry_after(account_key(account), at);
    // Only someone with the password gets here, so on loopback the source's
    // limit holds nothing back.
    const auto address_wait = is_loopback(request.remote_address)
                                  ? std::nullopt
                                  : address_failures_.retry_after(request.remote_address, at);
    if (!account_wait && !address_wait) return std::nullopt;
    return rate_limited(std::max(account_wait.value_or(0), address_wait.value_or(0)));
}

// The address count is the same one password failures use. It is raised on loopback too, where
// second_factor_limited ignores it but limited still applies it to callers that are not proven.
void Service::count_second_factor_failure(const Account& account, const HttpRequest& request) {
    const auto at = now();
    second_factor_failures_.record_failure(account_key(account), at);
    address_failures_.record_failure(request.remote_address, at);
}

// The failure is counted before the sign-in is looked up, so a wrong code costs something even
// when the sign-in has expired or is unknown.
void Service::wrong_code_for_sign_in(const std::string& key, const Account& account,
                                     const HttpRequest& request) {
    count_second_factor_failure(account, request);
    auto* pending = pending_.find(key, now().unix_millis());
    if (pending == nullptr) return;
    // With codes_per_sign_in at 5, the first four wrong codes return here and the fifth ends the
    // sign-in; the password step has to be done again.
    if (++pending->wrong_codes < options_.codes_per_sign_in) return;
    // Copied out because `pending` points into the entry that the next line erases.
    const std::size_t wrong = pending->wrong_codes;
    pending_.erase(key);
    common::log_warn("cloud: a sign-in was ended after " + std::to_string(wrong) +
                     " wrong second factors");
    // The owner hears of it, at most once an hour, so that the alerts cannot flood.
    const auto at = now();
    if (alerts_.retry_after(account_key(account), at)) return;
    // Recorded before the mail goes out, so an alert that could not be sent uses up the hour as
    // well.
    alerts_.record_failure(account_key(account), at);
    (void)mail(second_factor_alert_message(account.email, wrong, at));
}

// Looks at the address alone and makes no exception for loopback. Nothing is counted here;
// count_client_failure does that.
std::optional<HttpResponse> Service::client_limited(const HttpRequest& request) {
    const auto wait = address_failures_.retry_after(request.remote_address, now());
    if (!wait) return std::nullopt;
    return rate_limited(*wait);
}

void Service::count_client_failure(const HttpRequest& request) {
    address_failures_.record_failure(request.remote_address, now());
}

// Checks and counts in one step, unlike client_limited, so call it once per request. Both limits
// have to pass before either is charged, and a refused request is not recorded.
std::optional<HttpResponse> Service::reset_request_limited(std::string_view email,
                                                           const HttpRequest& request) {
    const auto at = now();
    const auto by_email = reset_requests_.retry_after(email, at);
    const auto by_address = reset_request_addresses_.retry_after(request.remote_address, at);
    if (by_email || by_address)
        return rate_limited(std::max(by_email.value_or(0), by_address.value_or(0)));
    reset_requests_.record_failure(email, at);
    reset_request_addresses_.record_failure(request.remote_address, at);
    return std::nullopt;
}

// Refuses early when the address has had its share of mail, but charges only the account's own
// limit. mail() records the address when it sends, and recording it here as well would count one
// message twice.
std::optional<HttpResponse> Service::resend_limited(const Account& account) {
    const auto at = now();
    const auto by_account = resends_.retry_after(std::to_string(account.id), at);
    const auto by_address = mail_addresses_.retry_after(account.email, at);
    if (by_account || by_address)
        return rate_limited(std::max(by_account.value_or(0), by_address.value_or(0)));
    resends_.record_failure(std::to_string(account.id), at);
    return std::nullopt;
}

// A check without a count: an attempt weighs on the address only once count_registration is called
// for it.
std::optional<HttpResponse> Service::registration_limited(const HttpRequest& request) {
    const auto wait = registrations_.retry_after(request.remote_address, now());
    if (!wait) return std::nullopt;
    return rate_limited(*wait);
}

void Service::count_registration(const HttpRequest& request) {
    registrations_.record_failure(request.remote_address, now());
}

// Simulates a full disk by capping the database at its present size. With 120 pages the cap is
// 120, and a write that needs page 121 fails, while one that fits into free pages still succeeds.
// The cap does not reach files outside the database, so an errno is set apart for those.
bool Service::fill_disk(bool full) {
    injected_file_errno_ = full ? ENOSPC : 0;
    if (!full) return store_->connection().exec("PRAGMA max_page_count = 4294967294").has_value();
    auto pages = store_->connection().prepare("PRAGMA page_count");
    if (!pages) return false;
    auto row = (*pages)->step();
    if (!row || !*row) return false;
    const std::string limit = "PRAGMA max_page_count = " + std::to_string((*pages)->int64(0));
    return store_->connection().exec(limit.c_str()).has_value();
}

// The bytes in use rather than the size on disk: pages in use times page size, plus the chunks
// kept as files.
DbResult<std::int64_t> Service::stored_bytes() {
    Connection& db = store_->connection();
    const auto pragma = [&](const char* sql) -> DbResult<std::int64_t> {
        auto s = db.prepare(sql);
        if (!s) return std::unexpected(std::move(s.error()));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // A query that yields no row counts as 0; only an error makes the whole sum fail.
        return *row ? (*s)->int64(0) : 0;
    };
    auto pages = pragma("PRAGMA page_count");
    auto free_pages = pragma("PRAGMA freelist_count");
    auto page_size = pragma("PRAGMA page_size");
    // Chunks kept as files beside the database; those inside it are in its pages.
    auto files =
        pragma("SELECT COALESCE(SUM(size), 0) FROM attachment_chunks WHERE file IS NOT NULL");
    if (!pages || !free_pages || !page_size || !files)
        return std::unexpected(DbError{"the stored size does not read"});
    // Deleted rows leave free pages that SQLite reuses without shrinking the file, so they are
    // taken off and a deletion makes room at once. For 1000 pages, 200 of them free, at 4096 bytes
    // and 50000 bytes of files: 800 * 4096 + 50000 = 3326800.
    return (*pages - *free_pages) * *page_size + *files;
}

// Nothing means the write may go ahead. The quota covers the whole service, not one account, and a
// size that cannot be read refuses the write instead of letting it pass.
std::optional<HttpResponse> Service::storage_refusal(std::size_t incoming) {
    if (!options_.storage_quota_bytes) return std::nullopt;
    auto used = stored_bytes();
    if (!used) return storage_failure("storage quota", used.error());
    // Filling the quota exactly is allowed: with a quota of 1000 and 900 used, 100 more bytes pass
    // and 101 are refused.
    if (*used + static_cast<std::int64_t>(incoming) <= *options_.storage_quota_bytes)
        return std::nullopt;
    common::log_warn("cloud: a write was refused: the service's storage quota is full");
    return storage_quota_full(*options_.storage_quota_bytes);
}

// With query_only on, SQLite fails every write on this connection while reads go on as before.
bool Service::refuse_writes(bool refuse) {
    return store_->connection()
        .exec(refuse ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF")
        .has_value();
}

// The options and the running limiters are set together, so that the two keep agreeing.
void Service::set_backoffs(Backoff credentials, Backoff second_factor) {
    options_.credential_backoff = credentials;
    options_.second_factor_backoff = second_factor;
    credential_failures_.set_backoff(credentials);
    second_factor_failures_.set_backoff(second_factor);
}

// ---- Devices and sign-in

DbResult<DeviceSession> Service::issue_device(const Account& account, std::string name,
                                              std::string device_type) {
    // Comes first because the access token made below carries the user id.
    auto user = user_id_of(*this, account.id);
    if (!user) return std::unexpected(std::move(user.error()));
    auto access = new_access_token(*user);
    auto refresh = new_token();
    auto id = common::Uuid::generate_v4();
    // Checked before the device is written, so a lack of randomness leaves no device behind
    // without its tokens.
    if (!access || !refresh || !id) return std::unexpected(DbError{"no randomness"});
    const auto at = now();
    const Device device{.id = *id,
                        .account_id = account.id,
                        .name = std::move(name),
                        .device_type = std::move(device_type),
                        .created_at = at,
                        .last_sync = std::nullopt,
                        .revoked = false};
    // The lifetime is in seconds, the stored expiry in milliseconds: 900 seconds add 900000.
    const std::int64_t expires = at.unix_millis() + options_.access_token_ttl.count() * 1000;
    // Only hashes are stored. The plain tokens exist in the returned session alone and cannot be
    // recovered from the database afterwards.
    CLOUD_TRY(store_->create_device(device, sha256_hex(*access), expires, sha256_hex(*refresh)));
    return DeviceSession{*id, std::move(*access), std::move(*refresh)};
}

DbResult<wire::LoginResponse> Service::sign_in(const Account& account,
                                               const std::optional<std::string>& device_name,
                                               const std::optional<std::string>& device_type) {
    // A missing or blank type becomes "desktop"; any other is kept as sent, trimmed. Without a
    // name the type picks one: "mobile" gives "Mobile", and an unlisted type such as "watch" gives
    // "Desktop" while the type stays "watch".
    std::string type = device_type && !trim(*device_type).empty() ? std::string(trim(*device_type))
                                                                  : std::string("desktop");
    std::string name;
    if (device_name && !trim(*device_name).empty()) {
        name = std::string(trim(*device_name));
    } else if (type == "browser") {
        name = "Browser";
    } else if (type == "mobile") {
        name = "Mobile";
    } else if (type == "tablet") {
        name = "Tablet";
    } else {
        name = "Desktop";
    }
    auto session = issue_device(account, std::move(name), std::move(type));
    if (!session) return std::unexpected(std::move(session.error()));
    const auto& k = account.keys;
    return wire::LoginResponse{.access_token = common::SecretString(session->access_token),
                               .refresh_token = common::SecretString(session->refresh_token),
                               .enc_symmetric_key = k.enc_symmetric_key,
                               .kdf_params = to_wire(k.kdf),
                               .device_id = session->device_id,
                               .key_generation = account.key_generation,
                               .enc_vault_key = k.enc_vault_key,
                               .enc_share_ed25519_sk = k.enc_share_ed25519_sk,
                               .enc_share_x25519_sk = k.enc_share_x25519_sk,
                               .share_ed25519_pk = k.share_ed25519_pk,
                               .share_x25519_pk = k.share_x25519_pk,
                               .totp_enabled = account.totp_enabled,
                               .email_verified = account.email_verified,
                               .csrf_token = std::nullopt};
}

// ---- WebSocket

WsAdmission Service::admit_websocket(const HttpRequest& request) {
    // An admission without a refusal lets the upgrade through. The checks run in a fixed order:
    // route, injection, ticket, device.
    const Router::Match matched = router_.match(request.method, request.path());
    record(request, matched.spec ? std::optional(matched.spec->route) : std::nullopt);
    WsAdmission admission;
    const auto refuse = [&](HttpResponse response) {
        admission.refusal = Answer::of(std::move(response));
        event();
        return admission;
    };
    if (!matched.spec || matched.spec->route != Route::WebSocket)
        return refuse(message_answer(404, "Not found"));
    // Taken before the ticket is looked at, so an injected refusal does not use the ticket up. An
    // injection with only a delay or a gate goes on to the ticket check and slows down its
    // outcome.
    if (auto injection = take_injection(Route::WebSocket)) {
        admission.delay = injection->delay;
        admission.gate = injection->gate;
        if (injection->status || injection->body || injection->drop_connection) {
            // The status defaults to 401 here, not to 200 as in handle, because this answer always
            // stands for a refused upgrade.
            admission.refusal =
                Answer{.response = HttpResponse{.status = injection->status.value_or(401),
                                                .headers = injection->headers,
                                                .body = injection->body.value_or(""),
                                                .content_type = injection->content_type},
                       .delay = injection->delay,
                       .gate = injection->gate,
                       .drop_connection = injection->drop_connection};
            event();
            return admission;
        }
    }
    const auto query = parse_query(request.query());
    std::optional<std::string> ticket;
    if (query) {
        for (const auto& [key, value] : *query) {
            // The last value wins if the key is repeated. A query that does not parse counts as
            // having no ticket and ends in the 401 below.
            if (key == "ticket") ticket = value;
        }
    }
    if (!ticket) return refuse(unauthorized());
    // One use, whatever follows.
    const auto entry = tickets_.take(sha256_hex(*ticket), now().unix_millis());
    if (!entry) return refuse(unauthorized());
    auto device = store_->device(entry->device_id);
    if (!device) return refuse(internal_error());
    // The device can be revoked or removed between the issue of the ticket and its use, so the
    // ticket alone does not admit it.
    if (!*device || (*device)->revoked) return refuse(unauthorized());
    admission.account_id = entry->account_id;
    admission.device_id = entry->device_id;
    event();
    return admission;
}

std::uint64_t Service::ws_opened(std::int64_t account_id, const common::Uuid& device_id,
                                 std::shared_ptr<NoticeSink> sink) {
    // Over the cap, the oldest connections of the device go (ids rise with age).
    std::vector<std::uint64_t> of_device;
    for (const auto& [id, connection] : connections_) {
        // A connection whose sink is gone but whose close has not been reported yet does not count
        // towards the cap.
        if (connection.device_id == device_id && !connection.sink.expired())
            of_device.push_back(id);
    }
    // Leaves room for the one being opened. With a cap of 3 and live ids 4, 7 and 9, keep is 2 and
    // only 4 is closed. A cap of 0 acts like 1: the old ones all go and the new one stays.
    const std::size_t keep = options_.ws_max_per_device > 0 ? options_.ws_max_per_device - 1 : 0;
    // Written as i + keep because of_device.size() - keep would wrap around, being unsigned, when
    // the device has fewer connections than keep.
    for (std::size_t i = 0; i + keep < of_device.size(); ++i) {
        if (auto old = connections_[of_device[i]].sink.lock()) old->close();
    }
    const std::uint64_t id = next_connection_++;
    // The table holds the sink weakly and does not keep a connection alive, which is why every use
    // goes through lock or expired.
    connections_[id] = WsConnection{account_id, device_id, sink};
    auto& peer = peers_[device_id];
    // `connections` counts all that were ever opened for the device, `open` those not yet reported
    // closed.
    ++peer.connections;
    ++peer.open;
    peer.connected = true;
    event();
    return id;
}

// A number not in the table is ignored, so a close reported twice lowers the count only once.
void Service::ws_closed(std::uint64_t connection) {
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    // Copied because the entry it sits in is erased on the next line.
    const common::Uuid device = found->second.device_id;
    connections_.erase(found);
    auto& peer = peers_[device];
    if (peer.open > 0) --peer.open;
    // Worked out again rather than set to false: when a device reconnects, its new connection may
    // open before the old one is reported closed, and it is then still connected.
    peer.connected = connection_of(device) != nullptr;
    event();
}

// Kept in test mode only; otherwise what clients send is dropped here. A text arriving after its
// connection left the table is dropped too.
void Service::ws_text_received(std::uint64_t connection, std::string text) {
    if (!options_.test_mode) return;
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    peers_[found->second.device_id].texts_received.push_back(std::move(text));
    event();
}

void Service::ws_pong_received(std::uint64_t connection, std::string payload) {
    if (!options_.test_mode) return;
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    peers_[found->second.device_id].pong_frames.push_back(std::move(payload));
    event();
}

// The first live connection in table order, or null. The pointer is good only until that entry is
// erased, so use it at once and do not keep it.
Service::WsConnection* Service::connection_of(const common::Uuid& device) {
    for (auto& [id, connection] : connections_) {
        if (connection.device_id == device && !connection.sink.expired()) return &connection;
    }
    return nullptr;
}

// Reaches every live connection of the account except those of the device `except`. The text goes
// to each sink before the close, so that the peer can learn why it was cut off.
void Service::notify_account(std::int64_t account_id, const std::string& text,
                             const std::optional<common::Uuid>& except, bool close_after) {
    // Copies first: a sink may report its close back into the table.
    std::vector<std::shared_ptr<NoticeSink>> sinks;
    for (auto& [id, connection] : connections_) {
        if (connection.account_id != account_id) continue;
        if (except && connection.device_id == *except) continue;
        if (auto sink = connection.sink.lock()) sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks) {
        sink->send_text(text);
        if (close_after) sink->close();
    }
}

// Drops the account's unfinished business held in memory. Open WebSockets and the tokens in the
// store are left alone; callers who want those gone must end them separately.
void Service::forget_sessions(std::int64_t account_id) {
    pending_.erase_if([&](const PendingSignIn& entry) { return entry.account_id == account_id; });
    tickets_.erase_if([&](const Ticket& entry) { return entry.account_id == account_id; });
    // Keyed by the account id, so one erase is enough; the other tables have different keys and
    // are searched by the account in each entry.
    setups_.erase(account_id);
    std::erase_if(rotations_,
                  [&](const auto& entry) { return entry.second.account_id == account_id; });
}

// Sends to all live connections of the device, whereas ws_send_text picks one. The sinks are
// collected first for the same reason as in notify_account.
void Service::notify_device(const common::Uuid& device, const std::string& text, bool close_after) {
    std::vector<std::shared_ptr<NoticeSink>> sinks;
    for (auto& [id, connection] : connections_) {
        if (connection.device_id != device) continue;
        if (auto sink = connection.sink.lock()) sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks) {
        sink->send_text(text);
        if (close_after) sink->close();
    }
}

void Service::close_device(const common::Uuid& device) {
    std::vector<std::shared_ptr<NoticeSink>> sinks;
    for (auto& [id, connection] : connections_) {
        if (connection.device_id != device) continue;
        if (auto sink = connection.sink.lock()) sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks) sink->close();
}

// ---- Controls

std::optional<std::int64_t> Service::create_account(const AccountSpec& spec) {
    Account account;
    account.email = spec.email;
    account.auth_verifier = sha256_hex(spec.auth_hash);
    // Accounts made with the placeholder keys can sign in, but the key fields they receive are
    // filler and not real key material.
    account.keys = spec.keys.value_or(placeholder_keys());
    account.key_generation = spec.key_generation;
    account.email_verified = spec.email_verified;
    auto code = new_numeric_code(6);
    if (!code) return std::nullopt;
    account.verification_code = *code;
    account.verification_expires_ms =
        now().unix_millis() + options_.verification_code_ttl.count() * 1000;
    auto created = store_->create_account(account, now());
    // A store error and an account the store did not create both come back as nothing; the caller
    // cannot tell them apart.
    if (!created || !*created) return std::nullopt;
    return **created;
}

// Gives an existing account a device through the same issue_device as a real sign-in, but asks for
// no credential and passes no rate limit.
std::optional<DeviceSession> Service::create_device(std::string_view email, std::string name,
                                                    std::string device_type) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return std::nullopt;
    auto session = issue_device(**account, std::move(name), std::move(device_type));
    if (!session) return std::nullopt;
    return std::move(*session);
}

bool Service::expire_access_tokens() {
    return store_->expire_access_tokens(now().unix_millis()).has_value();
}

// True only when a token was really dropped; an unknown token and a store error both give false.
bool Service::revoke_refresh_token(std::string_view refresh_token) {
    auto dropped = store_->drop_refresh_token(sha256_hex(refresh_token));
    return dropped && *dropped;
}

bool Service::enable_totp(std::string_view email, const std::vector<std::string>& valid_codes,
                          const std::vector<std::string>& backup_codes) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return false;
    return store_->set_totp((*account)->id, true, valid_codes, backup_codes).has_value();
}

// True means the mailer accepted the message. The daily share is kept per recipient and spans all
// kinds of message, so alerts, codes and resets draw on the same count.
bool Service::mail(const MailMessage& message) {
    if (!options_.mailer) {
        common::log_info("cloud: no mail delivery is set up; a message was not sent");
        return false;
    }
    // Whatever asks for mail, one address gets only so many messages a day.
    const auto at = now();
    if (mail_addresses_.retry_after(message.to, at)) {
        common::log_warn("cloud: a message was not sent: its address had its share of mail");
        return false;
    }
    // Counted before the attempt, so messages the mailer fails to send use up the share as well.
    mail_addresses_.record_failure(message.to, at);
    auto sent = options_.mailer->send(message, at);
    if (!sent) common::log_error("cloud: a message was not sent: " + sent.error());
    return sent.has_value();
}

// The plain token is kept only in test mode, and only the latest one per address.
void Service::remember_reset_token(const std::string& email, const std::string& token) {
    if (options_.test_mode) last_reset_tokens_[email] = token;
}

std::optional<std::string> Service::last_reset_token(std::string_view email) const {
    const auto found = last_reset_tokens_.find(std::string(email));
    if (found == last_reset_tokens_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Service::verification_code(std::string_view email) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return std::nullopt;
    return (*account)->verification_code;
}

std::optional<std::int32_t> Service::key_generation(std::string_view email) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return std::nullopt;
    return (*account)->key_generation;
}

bool Service::set_key_generation(std::string_view email, std::int32_t generation) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return false;
    return store_->set_key_generation((*account)->id, generation).has_value();
}

std::optional<std::int64_t> Service::write_as_other_device(std::string_view email,
                                                           std::vector<StoredItem> items,
                                                           std::vector<StoredFolder> folders) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return std::nullopt;
    std::vector<ItemPush> pushes;
    pushes.reserve(items.size());
    for (auto& item : items) pushes.push_back(ItemPush{std::move(item), 0});
    auto outcome =
        store_->apply_push((*account)->id, std::nullopt, now(), pushes, std::move(folders), true);
    if (!outcome) return std::nullopt;
    // With no device excepted, every connected device of the account is told. A push that did not
    // raise the revision sends no notice.
    if (outcome->raised)
        notify_account((*account)->id, sync_notice(outcome->new_revision), std::nullopt, false);
    return outcome->new_revision;
}

std::optional<VaultSnapshot> Service::vault(std::string_view email) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return std::nullopt;
    // The account, items and folders are separate reads. They agree because calls into the service
    // share one thread, so no push can come between them.
    auto items = store_->all_items((*account)->id);
    auto folders = store_->all_folders((*account)->id);
    if (!items || !folders) return std::nullopt;
    return VaultSnapshot{(*account)->revision, std::move(*items), std::move(*folders)};
}

std::optional<std::vector<Device>> Service::devices(std::string_view email) {
    auto account = store_->account_by_email(email);
    if (!account || !*account) return std::nullopt;
    auto devices = store_->live_devices((*account)->id);
    if (!devices) return std::nullopt;
    apply_held_stamps(*devices);
    return std::move(*devices);
}

// False means the device has no live connection. True says only that the text was handed to one
// connection's sink, not that it arrived.
bool Service::ws_send_text(const common::Uuid& device, std::string text) {
    auto* connection = connection_of(device);
    if (connection == nullptr) return false;
    connection->sink.lock()->send_text(std::move(text));
    return true;
}

bool Service::ws_send_binary(const common::Uuid& device, std::string bytes) {
    auto* connection = connection_of(device);
    if (connection == nullptr) return false;
    connection->sink.lock()->send_binary(std::move(bytes));
    return true;
}

bool Service::ws_send_ping(const common::Uuid& device, std::string payload) {
    auto* connection = connection_of(device);
    if (connection == nullptr) return false;
    connection->sink.lock()->send_ping(std::move(payload));
    return true;
}

// Ends a single connection; any others the device has stay open, unlike with close_device.
bool Service::ws_close(const common::Uuid& device) {
    auto* connection = connection_of(device);
    if (connection == nullptr) return false;
    connection->sink.lock()->close();
    return true;
}

bool Service::ws_drop(const common::Uuid& device) {
    auto* connection = connection_of(device);
    if (connection == nullptr) return false;
    connection->sink.lock()->drop();
    return true;
}

// Returns a copy, and a device never seen gives an empty record. Entries are not removed when a
// connection closes, so what a device sent can still be read afterwards.
WsPeerRecord Service::ws_peer(const common::Uuid& device) const {
    const auto found = peers_.find(device);
    return found == peers_.end() ? WsPeerRecord{} : found->second;
}

}  // namespace corvane::cloud
