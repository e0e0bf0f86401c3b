// The cloud service's behaviour, independent of the network: the route table
// that the families in routes/ fill, what those families share (the store, rate
// limits, sessions, notices), the WebSocket tickets, and the controls tests use
// to steer it. All of it runs on one thread, the service's (see server.hpp);
// nothing here waits on the network, and the network never waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/convert.hpp"
#include "cloud/http.hpp"
#include "cloud/mail.hpp"
#include "cloud/rate_limiter.hpp"
#include "cloud/router.hpp"
#include "cloud/store.hpp"
#include "cloud/token_book.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

// The database file inside the data folder; existing folders depend on it.
inline constexpr std::string_view kDatabaseFile = "cloud.db";

// Unused WebSocket tickets per device, and sign-ins waiting for a second
// factor per account: a client needs one at a time; a newer one drops the oldest.
inline constexpr std::size_t kUnusedTicketsPerDevice = 8;
inline constexpr std::size_t kPendingSignInsPerAccount = 8;

// Holds answers until released. release() may be called from any thread;
// the server registers a wake-up for every answer it holds.
class Gate {
public:
    void release();
    bool released() const;
    // Registers `wake` to run once on release (on the releasing thread); false,
    // without registering, when already released.
    bool hold(std::function<void()> wake);
    std::size_t held() const;
    // Waits until at least `count` answers were held at this gate.
    bool wait_held(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    std::size_t held_ = 0;
    std::vector<std::function<void()>> wakes_;
};

// One injected answer. With a status or a body, the handler does not run and
// this answer is sent instead (after it ran, with `after_handler`: a gateway that gave
// up waiting for an answer the service made); otherwise the real answer is sent with
// the extra headers (and the fault applied). Delay, gate and drop apply to either.
struct Injection {
    std::optional<unsigned> status;
    Headers headers;
    std::optional<std::string> body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate;
    bool drop_connection = false;
    bool after_handler = false;
    Fault fault = Fault::None;
};

struct ServiceOptions {
    std::chrono::seconds access_token_ttl{3600};
    std::chrono::seconds pending_two_factor_ttl{300};
    std::chrono::seconds ticket_ttl{30};
    std::chrono::seconds reset_token_ttl{3600};
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    std::size_t max_page_size = 1000;
    // A pull page ends once its items' sealed bytes reach this (it always holds
    // at least one item), so that no answer grows with the vault's size.
    std::size_t max_page_bytes = 4 * 1024 * 1024;
    // The sealed bytes of one item (data and item key) a push may hold.
    std::size_t max_item_bytes = 1024 * 1024;
    // Attachments: the largest chunk, the most chunks of one attachment, the
    // most attachments of one account, the bytes all of an account's chunks may
    // hold together, and how long an upload may stay uncommitted before the
    // sweep removes it.
    std::size_t max_attachment_chunk_bytes = 1024 * 1024;
    std::int32_t max_attachment_chunks = 128;
    std::int64_t max_attachments_per_account = 1000;
    std::int64_t attachment_quota_bytes = std::int64_t{1} << 30;
    std::chrono::seconds pending_attachment_ttl{24 * 3600};
    // The bytes the whole service may store (its database and the attachment
    // chunks together); none: as much as the disk holds. Registration is free, so
    // the account quotas alone bound nothing.
    std::optional<std::int64_t> storage_quota_bytes;
    // Wrong credentials (a password, a recovery code, a reset's proof) are counted
    // per account and source: one source's guesses slow down that source alone, so
    // that the owner elsewhere still signs in while a stranger hammers.
    Backoff credential_backoff{.free = 5,
                               .first_delay = std::chrono::seconds(1),
                               .max_delay = std::chrono::seconds(900),
                               .window = std::chrono::seconds(24 * 3600)};
    // Wrong second factors (a code, a backup code, a passkey assertion) are counted
    // per account, whatever the source, and a right password clears nothing: only
    // someone who has the password gets this far. The first delay and its doubling
    // hold ten minutes of guessing to nine tries.
    Backoff second_factor_backoff{.free = 5,
                                  .first_delay = std::chrono::seconds(30),
                                  .max_delay = std::chrono::seconds(3600),
                                  .window = std::chrono::seconds(24 * 3600)};
    // The wrong second factors one pending sign-in takes before it ends.
    std::size_t codes_per_sign_in = 5;
    // Every wrong attempt from one source, across accounts.
    RateLimit address_limit{50, std::chrono::seconds(900)};
    // E-mail verification: how long a code holds, and the wrong codes an
    // account may send before it waits (a six-digit code must not be guessable).
    std::chrono::seconds verification_code_ttl{24 * 3600};
    RateLimit verify_limit{5, std::chrono::seconds(900)};
    // Mail that anyone can ask for: verification codes sent again per account,
    // messages of any kind to one address, and accounts registered from one source.
    RateLimit resend_limit{3, std::chrono::seconds(3600)};
    RateLimit mail_address_limit{10, std::chrono::seconds(24 * 3600)};
    RateLimit registration_limit{20, std::chrono::seconds(3600)};
    // Messages in the outbox (written there, or kept when the mail server did not
    // take them) are removed by the sweep once this old.
    std::chrono::seconds outbox_keep{7 * 24 * 3600};
    // Reset e-mails asked for, per address asked about and per client.
    RateLimit reset_request_limit{3, std::chrono::seconds(3600)};
    RateLimit reset_request_address_limit{20, std::chrono::seconds(3600)};
    // Expired tokens, retired refresh tokens kept this long (a replay of one
    // within it still signs its device out) and revoked devices are removed
    // this often.
    std::chrono::seconds sweep_every{600};
    std::chrono::seconds retired_refresh_keep{30 * 24 * 3600};
    // A device whose refresh answer was lost (the connection dropped, or the process was
    // killed before it kept the new token) presents the retired token again: within this
    // long after the rotation, once, and while the new token is unused, it gets a new pair
    // in place of the lost one. Any other replay signs the device out.
    std::chrono::seconds refresh_retry_grace{60};
    // WebSocket keep-alive: {"type":"ping"} every interval (0: off), and a Ping
    // control frame beside it when asked. The client takes a connection silent
    // for 60 s for dead, so the interval stays well below that.
    std::chrono::milliseconds ws_ping_interval{std::chrono::seconds(25)};
    bool ws_ping_frames = false;
    // A connection from which nothing (no message, no Pong) came for this long
    // is closed (0: never), found at a ping or, with pings off, once per idle
    // time. Clients answer every ping, so a live one is heard from at every
    // interval.
    std::chrono::milliseconds ws_idle_timeout{std::chrono::seconds(60)};
    // Open connections per device; a further one closes the oldest, which a
    // reconnecting client has given up on.
    std::size_t ws_max_per_device = 3;
    bool notify_pusher = false;                 // sync_notify also to the device that pushed
    bool reset_keeps_vault = false;             // a reset keeps the (now unreadable) vault
    bool two_factor_codes_in_recovery = false;  // wrong code: {"code":...} not {"message":...}
    // Where the verification codes and reset links go; none: they are not sent
    // (only in-process tests run so; the program always has its outbox).
    std::shared_ptr<Mailer> mailer;
    // Test mode: record requests and keep the last reset token and the tokens
    // made by the controls in memory, for the control API to read.
    bool test_mode = false;
    std::shared_ptr<const common::Clock> clock;  // null: the system clock
    // Where published updates are served from (updates.hpp); none: no update paths.
    std::optional<std::filesystem::path> updates_folder;
    // The relying party of account passkeys: the domain name clients reach the service
    // under (WebAuthn binds a credential to it, and allows only "https://" followed by it
    // as the origin); none: passkeys are not offered.
    std::optional<std::string> passkey_rp_id;
};

struct RecordedRequest {
    std::optional<Route> route;
    std::string method;
    std::string path;
    std::string query;
    Headers headers;
    std::string body;
};

// A WebSocket connection as the service sees it; implemented by the server.
class NoticeSink {
public:
    virtual ~NoticeSink() = default;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    virtual void send_ping(std::string payload) = 0;
    virtual void close() = 0;  // a Close frame, then the end
    virtual void drop() = 0;   // the TCP connection cut without Close
};

// What the server does with one answer.
struct Answer {
    static Answer of(HttpResponse response) {
        Answer answer;
        answer.response = std::move(response);
        return answer;
    }
    HttpResponse response;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate;
    bool drop_connection = false;
};

// The outcome of a WebSocket upgrade request: refused with an answer, or
// admitted for one device.
struct WsAdmission {
    std::optional<Answer> refusal;
    std::int64_t account_id = 0;
    common::Uuid device_id;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate;
};

// A device session made directly by the controls.
struct DeviceSession {
    common::Uuid device_id;
    std::string access_token;
    std::string refresh_token;
};

// An account made directly by the controls: the single auth hash is what a
// client would send at login; the key material is placeholder bytes unless given.
struct AccountSpec {
    std::string email;
    std::string auth_hash;  // 64 hex characters
    std::optional<AccountKeys> keys;
    std::int32_t key_generation = 1;
    bool email_verified = false;
};

struct WsPeerRecord {
    std::size_t connections = 0;  // ever admitted for the device
    bool connected = false;
    std::size_t open = 0;                     // connections open now
    std::vector<std::string> texts_received;  // {"type":"pong"} among them
    std::vector<std::string> pong_frames;     // payloads of Pong control frames
};

struct VaultSnapshot {
    std::int64_t revision = 0;
    std::vector<StoredItem> items;
    std::vector<StoredFolder> folders;
};

class Service {
public:
    // `database` empty: in memory.
    static DbResult<std::unique_ptr<Service>> open(ServiceOptions options,
                                                   const std::filesystem::path& database);
    ~Service();

    Answer handle(const HttpRequest& request);
    WsAdmission admit_websocket(const HttpRequest& request);

    // The server's reports on its WebSocket connections.
    std::uint64_t ws_opened(std::int64_t account_id, const common::Uuid& device_id,
                            std::shared_ptr<NoticeSink> sink);
    void ws_closed(std::uint64_t connection);
    void ws_text_received(std::uint64_t connection, std::string text);
    void ws_pong_received(std::uint64_t connection, std::string payload);

    const ServiceOptions& options() const { return options_; }
    common::Timestamp now() const;

    // The periodic work, called about every second: writes the batched
    // last-sync stamps, and sweeps expired rows when a sweep is due.
    void tick();
    // Writes what is held back (the batched stamps); called before the end.
    void flush();

    // ---- Controls (tests). Errors of the store are reported as false/nullopt.
    std::optional<std::int64_t> create_account(const AccountSpec& spec);
    std::optional<DeviceSession> create_device(std::string_view email, std::string name,
                                               std::string device_type);
    void set_access_token_ttl(std::chrono::seconds ttl) { options_.access_token_ttl = ttl; }
    bool expire_access_tokens();
    bool revoke_refresh_token(std::string_view refresh_token);
    bool enable_totp(std::string_view email, const std::vector<std::string>& valid_codes,
                     const std::vector<std::string>& backup_codes);
    std::optional<std::string> last_reset_token(std::string_view email) const;
    std::optional<std::string> verification_code(std::string_view email);
    std::optional<std::int32_t> key_generation(std::string_view email);
    bool set_key_generation(std::string_view email, std::int32_t generation);
    // Writes as a device of no client: no conflict check, the revision raised,
    // every device of the account notified. Gives the new revision.
    std::optional<std::int64_t> write_as_other_device(std::string_view email,
                                                      std::vector<StoredItem> items,
                                                      std::vector<StoredFolder> folders);
    std::optional<VaultSnapshot> vault(std::string_view email);
    std::optional<std::vector<Device>> devices(std::string_view email);
    void force_page_size(std::optional<std::size_t> size) { forced_page_size_ = size; }
    void inject(Route route, Injection injection, std::size_t count);
    void clear_injections() { injections_.clear(); }
    const std::vector<RecordedRequest>& requests() const { return recorded_; }
    void clear_requests() { recorded_.clear(); }
    void advance_time(std::chrono::seconds by) { offset_ += by; }
    void set_backoffs(Backoff credentials, Backoff second_factor);
    // Every write of the store fails while set, as on a full disk.
    bool refuse_writes(bool refuse);
    // While set, the database cannot grow and chunk files cannot be written:
    // both fail as they do when the disk is full (ENOSPC).
    bool fill_disk(bool full);
    int injected_file_errno() const { return injected_file_errno_; }
    // WebSocket peers by device: frames to send, ends, and what each device sent.
    bool ws_send_text(const common::Uuid& device, std::string text);
    bool ws_send_binary(const common::Uuid& device, std::string bytes);
    bool ws_send_ping(const common::Uuid& device, std::string payload);
    bool ws_close(const common::Uuid& device);
    bool ws_drop(const common::Uuid& device);
    WsPeerRecord ws_peer(const common::Uuid& device) const;
    // Called on the server thread after anything a test may wait for.
    void set_event_hook(std::function<void()> hook) { event_hook_ = std::move(hook); }

    // ---- For the route families (cloud/routes/): the store, the limits, the
    // sessions and the notices every family shares.
    Store& store() { return *store_; }
    std::optional<std::size_t> forced_page_size() const { return forced_page_size_; }
    // The rate-limit answer when this source may not try a credential of the
    // account now, or the source may try nothing now. Every local client shares
    // the loopback address, so there the source's own limit holds back only a
    // credential that is not `proven` right: one stranger's failures must not
    // lock the owner out.
    std::optional<HttpResponse> limited(std::string_view email, const HttpRequest& request,
                                        bool proven = false);
    void count_failure(std::string_view email, const HttpRequest& request);
    // A right credential from this source forgets that source's failures.
    void clear_failures(std::string_view email, const HttpRequest& request);
    // The same for second factors, counted per account (see ServiceOptions).
    std::optional<HttpResponse> second_factor_limited(const Account& account,
                                                      const HttpRequest& request);
    void count_second_factor_failure(const Account& account, const HttpRequest& request);
    // A wrong second factor for the pending sign-in stored under `key`: counted
    // for the account and for the sign-in, which ends (and its owner is told)
    // once it has taken its share.
    void wrong_code_for_sign_in(const std::string& key, const Account& account,
                                const HttpRequest& request);
    // The client's limit alone, for attempts that have a limit of their own
    // per account (e-mail verification).
    std::optional<HttpResponse> client_limited(const HttpRequest& request);
    void count_client_failure(const HttpRequest& request);
    RateLimiter& verify_failures() { return verify_failures_; }
    // The 429 when the address or the client asked for too many reset e-mails;
    // otherwise the request is counted.
    std::optional<HttpResponse> reset_request_limited(std::string_view email,
                                                      const HttpRequest& request);
    // The 429 when the account asked for its code again too often, or its address
    // had its share of mail; otherwise the request is counted.
    std::optional<HttpResponse> resend_limited(const Account& account);
    // The 429 when the source registered its share of accounts; a registration
    // that went through is counted.
    std::optional<HttpResponse> registration_limited(const HttpRequest& request);
    void count_registration(const HttpRequest& request);
    // The 507 naming the quota when storing `incoming` more bytes would pass the
    // service's total (ServiceOptions::storage_quota_bytes).
    std::optional<HttpResponse> storage_refusal(std::size_t incoming);
    // What the service stores now: the database's used pages and the chunk files.
    DbResult<std::int64_t> stored_bytes();
    // A new device with a token pair, as a completed sign-in.
    DbResult<wire::LoginResponse> sign_in(const Account& account,
                                          const std::optional<std::string>& device_name,
                                          const std::optional<std::string>& device_type);
    DbResult<DeviceSession> issue_device(const Account& account, std::string name,
                                         std::string device_type);
    void notify_account(std::int64_t account_id, const std::string& text,
                        const std::optional<common::Uuid>& except, bool close_after);
    void notify_device(const common::Uuid& device, const std::string& text, bool close_after);
    void close_device(const common::Uuid& device);
    // A pull's "last sync" of a device, written with the next batch rather than
    // with a disk sync per pull; a write of the device's own (a push) stamps it
    // at once and replaces what is held.
    void stamp_last_sync(const common::Uuid& device, common::Timestamp when);
    void stamped_by_write(const common::Uuid& device) { stamps_.erase(device); }
    // The devices with the stamps not yet written laid over them.
    void apply_held_stamps(std::vector<Device>& devices) const;
    // Drops the half-finished sign-ins, unused tickets and unconfirmed second factors of an account
    // whose credentials or devices just changed.
    void forget_sessions(std::int64_t account_id);

    // Sign-ins waiting for their second factor, by the hash of their token.
    struct PendingSignIn {
        std::int64_t account_id = 0;
        std::optional<std::string> device_name;
        std::optional<std::string> device_type;
        std::size_t wrong_codes = 0;
    };
    using PendingSignIns = TokenBook<std::int64_t, PendingSignIn>;  // owned by accounts
    PendingSignIns& pending_sign_ins() { return pending_; }
    // Unused WebSocket tickets, by the hash of the ticket.
    struct Ticket {
        std::int64_t account_id = 0;
        common::Uuid device_id;
    };
    using Tickets = TokenBook<common::Uuid, Ticket>;  // owned by devices
    Tickets& tickets() { return tickets_; }
    // Second factors drawn and not yet confirmed: an account's set-up (one at a
    // time) and rotations by their id (one per account). Kept in memory only: after
    // a restart the user draws again. Dropped with the account's sessions.
    struct TwoFactorDraft {
        std::int64_t account_id = 0;
        common::SecretBytes secret;
        std::int64_t expires_ms = 0;
    };
    std::unordered_map<std::int64_t, TwoFactorDraft>& two_factor_setups() { return setups_; }
    std::unordered_map<common::Uuid, TwoFactorDraft>& two_factor_rotations() { return rotations_; }
    // Passkey ceremonies started and not yet finished, by their id: the challenge the
    // service issued, used once. Kept in memory only: after a restart the user starts
    // again.
    struct PasskeyCeremony {
        std::int64_t account_id = 0;
        bool assertion = false;
        std::vector<std::uint8_t> challenge;
        std::string name;         // a registration's passkey name
        std::string pending_key;  // an assertion's sign-in, by the hash of its token
        std::int64_t expires_ms = 0;
    };
    std::unordered_map<common::Uuid, PasskeyCeremony>& passkey_ceremonies() {
        return passkey_ceremonies_;
    }
    // Hands a message to the mailer; false (and a log line) when there is none or
    // it could not take the message.
    bool mail(const MailMessage& message);
    // Test mode keeps the last reset token of each e-mail for the controls.
    void remember_reset_token(const std::string& email, const std::string& token);
    void forget_reset_token(const std::string& email) { last_reset_tokens_.erase(email); }

private:
    struct WsConnection {
        std::int64_t account_id = 0;
        common::Uuid device_id;
        std::weak_ptr<NoticeSink> sink;
    };
    Service(ServiceOptions options, std::unique_ptr<Store> store);

    std::optional<Injection> take_injection(Route route);
    void record(const HttpRequest& request, std::optional<Route> route);
    void event();
    HttpResponse run_handler(const Router::Match& matched, const HttpRequest& request, Fault fault);
    std::optional<Bearer> authenticate(const HttpRequest& request, HttpResponse& refusal);
    WsConnection* connection_of(const common::Uuid& device);

    ServiceOptions options_;
    std::shared_ptr<const common::Clock> clock_;
    std::chrono::seconds offset_{0};
    std::unique_ptr<Store> store_;
    Router router_;
    BackoffLimiter credential_failures_;     // by account and source
    BackoffLimiter second_factor_failures_;  // by account
    RateLimiter address_failures_;
    RateLimiter alerts_;  // mails to an owner about wrong second factors, by account
    RateLimiter verify_failures_;
    RateLimiter resends_;         // by account
    RateLimiter mail_addresses_;  // by address mailed
    RateLimiter registrations_;   // by source
    RateLimiter reset_requests_;
    RateLimiter reset_request_addresses_;
    std::optional<common::Timestamp> last_sweep_;
    PendingSignIns pending_{kPendingSignInsPerAccount};
    Tickets tickets_{kUnusedTicketsPerDevice};
    std::unordered_map<std::int64_t, TwoFactorDraft> setups_;     // by account
    std::unordered_map<common::Uuid, TwoFactorDraft> rotations_;  // by rotation id
    std::unordered_map<common::Uuid, PasskeyCeremony> passkey_ceremonies_;
    std::map<std::uint64_t, WsConnection> connections_;
    std::uint64_t next_connection_ = 1;
    std::unordered_map<common::Uuid, WsPeerRecord> peers_;
    std::map<Route, std::deque<Injection>> injections_;
    std::vector<RecordedRequest> recorded_;
    std::unordered_map<std::string, std::string> last_reset_tokens_;  // by e-mail, test mode
    std::optional<std::size_t> forced_page_size_;
    std::function<void()> event_hook_;
    std::unordered_map<common::Uuid, common::Timestamp> stamps_;  // by device
    bool stamps_failing_ = false;  // logged once until a batch is written again
    int injected_file_errno_ = 0;
};

}  // namespace corvane::cloud
