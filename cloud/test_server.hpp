// The service in-process for tests: started on 127.0.0.1 with port 0 on a
// thread of its own, with its state in memory or in a given folder, and the
// control API (fault injection, held answers, token expiry, key generations,
// writes as another device, page size, request recording, WebSocket frames).
// Every control call runs on the service's thread and returns when done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cloud/service.hpp"
#include "crypto/key_hierarchy.hpp"

namespace corvane::cloud {

class TestServer {
public:
    // `data_dir` empty: the state lives in memory and ends with the server.
    explicit TestServer(ServiceOptions options = {}, std::filesystem::path data_dir = {},
                        bool log_requests = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/api/v1": the client's API base.
    std::string base_url() const;
    // "ws://127.0.0.1:<port>/api/v1/ws"
    std::string ws_url() const;
    // Ends every connection and the server thread; the destructor does it too.
    void stop();

    // The folder the service's mail goes to (unless the options named another
    // mailer), and the messages in it, oldest first.
    const std::filesystem::path& outbox() const { return outbox_; }
    // The folder published updates are served from (cloud/updates.hpp), not made until
    // a test publishes something.
    const std::filesystem::path& updates_folder() const { return updates_folder_; }
    std::vector<std::string> mails() const;

    // Runs `f(service)` on the service's thread and gives its result.
    template <class F>
    auto call(F f) -> std::invoke_result_t<F, Service&> {
        using R = std::invoke_result_t<F, Service&>;
        std::packaged_task<R()> task([&] { return f(*service_); });
        auto result = task.get_future();
        post(std::function<void()>([&task] { task(); }));
        return result.get();
    }

    // Waits until `done(service)` holds, checked on the service's thread after
    // every request, connection and frame; false on time-out.
    bool wait_until(std::function<bool(Service&)> done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // ---- Accounts, devices, tokens
    bool create_account(const AccountSpec& spec);
    std::optional<DeviceSession> create_device(const std::string& email,
                                               const std::string& name = "Test device",
                                               const std::string& device_type = "desktop");
    void set_access_token_ttl(std::chrono::seconds ttl);
    void expire_access_tokens();
    bool revoke_refresh_token(const std::string& refresh_token);
    bool enable_totp(const std::string& email, std::vector<std::string> valid_codes,
                     std::vector<std::string> backup_codes = {});
    std::optional<std::string> last_reset_token(const std::string& email);
    std::optional<std::string> verification_code(const std::string& email);
    std::optional<std::int32_t> key_generation(const std::string& email);
    bool set_key_generation(const std::string& email, std::int32_t generation);
    bool bump_key_generation(const std::string& email);
    std::optional<std::vector<Device>> devices(const std::string& email);

    // ---- The vault
    std::optional<std::int64_t> write_as_other_device(const std::string& email,
                                                      std::vector<StoredItem> items,
                                                      std::vector<StoredFolder> folders = {});
    std::optional<VaultSnapshot> vault(const std::string& email);
    void force_page_size(std::optional<std::size_t> size);

    // ---- Faults, held answers, recording, time
    void inject(Route route, Injection injection, std::size_t count = 1);
    void clear_injections();
    std::vector<RecordedRequest> requests();
    std::size_t count(Route route);
    void clear_requests();
    void advance_time(std::chrono::seconds by);
    void set_backoffs(Backoff credentials, Backoff second_factor);
    bool refuse_writes(bool refuse);

    // ---- WebSocket peers, by device
    bool ws_send_text(const common::Uuid& device, const std::string& text);
    bool ws_send_binary(const common::Uuid& device, const std::string& bytes);
    bool ws_send_ping(const common::Uuid& device, const std::string& payload = {});
    bool ws_close(const common::Uuid& device);
    bool ws_drop(const common::Uuid& device);
    WsPeerRecord ws_peer(const common::Uuid& device);
    bool wait_ws_connected(const common::Uuid& device,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void post(std::function<void()> job);
    void notify();

    struct Runtime;
    std::unique_ptr<Runtime> runtime_;
    Service* service_ = nullptr;
    std::uint16_t port_ = 0;
    std::thread thread_;

    std::filesystem::path outbox_;
    std::filesystem::path updates_folder_;
    std::optional<std::filesystem::path> temporary_;

    std::mutex event_mutex_;
    std::condition_variable event_changed_;
    std::uint64_t events_ = 0;
};

// The account a client's registration of `bundle` under `email` makes at the service: its
// sign-in hash and its keys at the bundle's key-derivation costs.
AccountSpec registered_account(std::string email, const crypto::RegistrationBundle& bundle);

}  // namespace corvane::cloud
