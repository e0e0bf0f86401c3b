/*
 * Runs the whole service inside the calling process, listening on the loopback address, so that
 * tests can drive it and look into it. The constructor opens the service, starts the server on it
 * and then gives the event loop a thread. Most controls below pass a lambda to call, which hands
 * it the Service and gives back its result, so a lambda may refer to the caller's arguments.
 * Service events raise a counter through notify, and wait_until sleeps on that counter between its
 * checks. stop ends the thread but keeps the service, so its state can still be read afterwards.
 */
#include "cloud/test_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cloud/server.hpp"
#include "cloud/updates.hpp"
#include "common/encoding.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;

// The order of the members matters: they are destroyed from the last to the first, so the server
// goes before the service it refers to, and the io_context both the server and the work guard use
// goes last.
struct TestServer::Runtime {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<Service> service;
    std::unique_ptr<Server> server;
    bool running = false;
};

// Throws std::runtime_error when the service cannot be opened or the server cannot start, so a
// constructed object has a known port and a running thread.
TestServer::TestServer(ServiceOptions options, std::filesystem::path data_dir, bool log_requests)
    : runtime_(std::make_unique<Runtime>()) {
    // Set whatever the caller passed in.
    options.test_mode = true;
    std::filesystem::path database;
    // A named folder keeps its database and mail when the server ends. With an empty path,
    // `database` stays empty too, and a fresh UUID in the folder name keeps servers running side
    // by side out of each other's mail.
    if (!data_dir.empty()) {
        std::filesystem::create_directories(data_dir);
        database = data_dir / kDatabaseFile;
        outbox_ = data_dir / kOutboxFolder;
    } else {
        // The state lives in memory; the mail still goes to files, as the
        // program's does, in a folder that ends with the server.
        temporary_ = std::filesystem::temp_directory_path() /
                     ("corvane-cloud-mail-" + common::Uuid::new_v4().to_string());
        outbox_ = *temporary_ / kOutboxFolder;
    }
    // A caller's own mailer is left in place; mails() still reads outbox_, so it then shows just
    // what ends up in that folder.
    if (!options.mailer) options.mailer = std::make_shared<OutboxMailer>(outbox_);
    if (!options.updates_folder)
        options.updates_folder = (data_dir.empty() ? *temporary_ : data_dir) / kUpdatesFolder;
    // Copied here because the next statement moves `options` away.
    updates_folder_ = *options.updates_folder;
    auto service = Service::open(std::move(options), database);
    if (!service) throw std::runtime_error("cloud test server: " + service.error().message);
    runtime_->service = std::move(*service);
    service_ = runtime_->service.get();
    // Installed before the server starts and before the thread runs, so no event of a request goes
    // uncounted.
    service_->set_event_hook([this] { notify(); });
    // Port 0 lets the system choose a free port, so several servers can run at once; the chosen
    // one is read back below.
    auto server = Server::start(
        runtime_->io, *service_,
        ServerOptions{.address = "127.0.0.1", .port = 0, .log_requests = log_requests});
    if (!server) throw std::runtime_error("cloud test server: " + server.error());
    runtime_->server = std::move(*server);
    port_ = runtime_->server->port();
    // Without the guard, run() would return as soon as the loop had nothing left to do, and jobs
    // posted later would never run.
    runtime_->work.emplace(runtime_->io.get_executor());
    // Set before the thread starts, since post and stop decide by it whether there is a thread to
    // hand work to.
    runtime_->running = true;
    thread_ = std::thread([this] { runtime_->io.run(); });
}

// Stopping comes first, so that the server thread is not writing mail while the folder is removed.
// Only the temporary folder is deleted, and a failure to delete it is ignored, as a destructor
// must not throw.
TestServer::~TestServer() {
    stop();
    if (temporary_) {
        std::error_code ignored;
        std::filesystem::remove_all(*temporary_, ignored);
    }
}

// Reads the files directly on the caller's thread, without going through the service. A missing
// outbox gives an empty list, because the iterator reports into `error` instead of throwing.
std::vector<std::string> TestServer::mails() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(outbox_, error))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    // Directory order is unspecified; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& file : files) {
        // Binary mode keeps the line endings as they were written. A file that cannot be opened
        // adds an empty string.
        std::ifstream in(file, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Does nothing the second time, so the destructor may follow an explicit stop. It must not be
// called on the server thread: it waits for a job that only that thread can run, and then joins
// it.
void TestServer::stop() {
    if (!runtime_->running) return;
    std::promise<void> stopped;
    // The server is stopped on the thread that runs its handlers, so this does not race with one
    // of them.
    asio::post(runtime_->io, [this, &stopped] {
        runtime_->server->stop();
        stopped.set_value();
    });
    // Waited for before the context is stopped, as a stopped context would leave the job unrun and
    // this wait endless.
    stopped.get_future().wait();
    runtime_->work.reset();
    // Held answers and slow peers would keep the context busy: end it here.
    runtime_->io.stop();
    thread_.join();
    // Cleared only after the join: from here on post runs jobs on the caller's thread, which needs
    // the server thread to be gone.
    runtime_->running = false;
    runtime_->server.reset();
}

std::string TestServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(kApiPrefix);
}

std::string TestServer::ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(kApiPrefix) + "/ws";
}

// After stop the job has run by the time this returns. While the server runs it is only handed
// over, so a caller that needs its effect has to wait for it by other means.
void TestServer::post(std::function<void()> job) {
    if (!runtime_->running) {
        job();  // the server thread is gone; nothing else touches the service
        return;
    }
    runtime_->server->post_to_service(std::move(job));
}

// The counter changes under the mutex, so a waiter that has just compared it and is about to sleep
// cannot miss the wake-up.
void TestServer::notify() {
    {
        std::lock_guard lock(event_mutex_);
        ++events_;
    }
    event_changed_.notify_all();
}

// Checks `done` at least once, even with a zero timeout, and again after each event. A change that
// raises no event is not noticed, so a condition must depend on something the service reports
// through its hook.
bool TestServer::wait_until(std::function<bool(Service&)> done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The counter is read before the check, so an event during the check is not lost. Say
        // `seen` is 7 and `done` gives false while an event makes it 8: the wait below finds 8 !=
        // 7 and checks again at once.
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(event_mutex_);
            seen = events_;
        }
        // The mutex is not held here: an event raised on the server thread locks it in notify, and
        // the two threads would then block each other.
        if (call([&](Service& s) { return done(s); })) return true;
        std::unique_lock lock(event_mutex_);
        if (!event_changed_.wait_until(lock, deadline, [&] { return events_ != seen; }))
            return false;
    }
}

// Reduces the result to success or failure; the service's error is dropped.
bool TestServer::create_account(const AccountSpec& spec) {
    return call([&](Service& s) { return s.create_account(spec).has_value(); });
}

std::optional<DeviceSession> TestServer::create_device(const std::string& email,
                                                       const std::string& name,
                                                       const std::string& device_type) {
    return call([&](Service& s) { return s.create_device(email, name, device_type); });
}

void TestServer::set_access_token_ttl(std::chrono::seconds ttl) {
    call([&](Service& s) { s.set_access_token_ttl(ttl); });
}

void TestServer::expire_access_tokens() {
    call([&](Service& s) { s.expire_access_tokens(); });
}

bool TestServer::revoke_refresh_token(const std::string& refresh_token) {
    return call([&](Service& s) { return s.revoke_refresh_token(refresh_token); });
}

bool TestServer::enable_totp(const std::string& email, std::vector<std::string> valid_codes,
                             std::vector<std::string> backup_codes) {
    return call([&](Service& s) { return s.enable_totp(email, valid_codes, backup_codes); });
}

std::optional<std::string> TestServer::last_reset_token(const std::string& email) {
    return call([&](Service& s) { return s.last_reset_token(email); });
}

std::optional<std::string> TestServer::verification_code(const std::string& email) {
    return call([&](Service& s) { return s.verification_code(email); });
}

std::optional<std::int32_t> TestServer::key_generation(const std::string& email) {
    return call([&](Service& s) { return s.key_generation(email); });
}

bool TestServer::set_key_generation(const std::string& email, std::int32_t generation) {
    return call([&](Service& s) { return s.set_key_generation(email, generation); });
}

// Reads and writes within one job, so no other job on the service can change the generation in
// between. From 3 it goes to 4; an account without a known generation gives false.
bool TestServer::bump_key_generation(const std::string& email) {
    return call([&](Service& s) {
        const auto current = s.key_generation(email);
        return current && s.set_key_generation(email, *current + 1);
    });
}

std::optional<std::vector<Device>> TestServer::devices(const std::string& email) {
    return call([&](Service& s) { return s.devices(email); });
}

// The vectors are this method's own copies and are moved out of the lambda's captures, so the
// lambda may run only once.
std::optional<std::int64_t> TestServer::write_as_other_device(const std::string& email,
                                                              std::vector<StoredItem> items,
                                                              std::vector<StoredFolder> folders) {
    return call([&](Service& s) {
        return s.write_as_other_device(email, std::move(items), std::move(folders));
    });
}

std::optional<VaultSnapshot> TestServer::vault(const std::string& email) {
    return call([&](Service& s) { return s.vault(email); });
}

void TestServer::force_page_size(std::optional<std::size_t> size) {
    call([&](Service& s) { s.force_page_size(size); });
}

void TestServer::inject(Route route, Injection injection, std::size_t count) {
    call([&](Service& s) { s.inject(route, std::move(injection), count); });
}

void TestServer::clear_injections() {
    call([](Service& s) { s.clear_injections(); });
}

// The vector belongs to the caller; requests arriving later do not appear in it.
std::vector<RecordedRequest> TestServer::requests() {
    return call([](Service& s) { return s.requests(); });
}

// Counts inside the job, so the recorded requests cannot change during the loop.
std::size_t TestServer::count(Route route) {
    return call([&](Service& s) {
        std::size_t n = 0;
        for (const auto& r : s.requests()) n += r.route == route ? 1u : 0u;
        return n;
    });
}

void TestServer::clear_requests() {
    call([](Service& s) { s.clear_requests(); });
}

void TestServer::advance_time(std::chrono::seconds by) {
    call([&](Service& s) { s.advance_time(by); });
}

void TestServer::set_backoffs(Backoff credentials, Backoff second_factor) {
    call([&](Service& s) { s.set_backoffs(credentials, second_factor); });
}

bool TestServer::refuse_writes(bool refuse) {
    return call([&](Service& s) { return s.refuse_writes(refuse); });
}

bool TestServer::ws_send_text(const common::Uuid& device, const std::string& text) {
    return call([&](Service& s) { return s.ws_send_text(device, text); });
}

bool TestServer::ws_send_binary(const common::Uuid& device, const std::string& bytes) {
    return call([&](Service& s) { return s.ws_send_binary(device, bytes); });
}

bool TestServer::ws_send_ping(const common::Uuid& device, const std::string& payload) {
    return call([&](Service& s) { return s.ws_send_ping(device, payload); });
}

bool TestServer::ws_close(const common::Uuid& device) {
    return call([&](Service& s) { return s.ws_close(device); });
}

bool TestServer::ws_drop(const common::Uuid& device) {
    return call([&](Service& s) { return s.ws_drop(device); });
}

WsPeerRecord TestServer::ws_peer(const common::Uuid& device) {
    return call([&](Service& s) { return s.ws_peer(device); });
}

// Returns at once when the device is already connected, since wait_until checks before it sleeps.
bool TestServer::wait_ws_connected(const common::Uuid& device, std::chrono::milliseconds timeout) {
    return wait_until([&](Service& s) { return s.ws_peer(device).connected; }, timeout);
}

// Turns the client's registration output into what create_account takes, without contacting a
// server. The authentication hash becomes hex text, two digits a byte, so 32 bytes give 64
// characters. The sealed keys are copied as they are, and the public keys and fingerprint are
// copied through iterator pairs into the byte vectors AccountKeys holds. Fields of the spec not
// named here keep their defaults.
AccountSpec registered_account(std::string email, const crypto::RegistrationBundle& bundle) {
    const crypto::KdfParams& params = bundle.kdf_params;
    const auto& keys = bundle.account_keys;
    return {.email = std::move(email),
            .auth_hash = common::hex_encode(bundle.auth_hash.bytes()),
            .keys = AccountKeys{
                .enc_symmetric_key = bundle.enc_symmetric_key,
                .kdf = {.algorithm = params.algorithm,
                        .memory_kb = params.memory_kb,
                        .iterations = params.iterations,
                        .parallelism = params.parallelism},
                .enc_vault_key = keys.enc_vault_key,
                .enc_share_ed25519_sk = keys.enc_share_ed25519_sk,
                .enc_share_x25519_sk = keys.enc_share_x25519_sk,
                .share_ed25519_pk = {keys.share_ed25519_pk.begin(), keys.share_ed25519_pk.end()},
                .share_x25519_pk = {keys.share_x25519_pk.begin(), keys.share_x25519_pk.end()},
                .share_pubkey_fingerprint = {keys.share_pubkey_fingerprint.begin(),
                                             keys.share_pubkey_fingerprint.end()}}};
}

}  // namespace corvane::cloud
