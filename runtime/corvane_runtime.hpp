// CorvaneRuntime: the one object that ties the vault session to the rest of the
// application. It owns the shared session, the shared sync manager built over the
// same session and transport, the account store of the device's account and the
// unlock rate limiter. Built once at start-up, shared by every command; its members
// are never replaced.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/async/asio_fwd.hpp"
#include "core/account/account_store.hpp"
#include "core/breach/range_query.hpp"
#include "core/core_error.hpp"
#include "core/rest/transport.hpp"
#include "runtime/auth_error.hpp"
#include "runtime/health/breach_check.hpp"
#include "runtime/rate_limiter.hpp"

// Named only: whoever uses them includes their headers.
namespace corvane::core::session {
class SessionHandle;
}
namespace corvane::core::sync {
class SyncManager;
}

namespace corvane::runtime {

struct DeviceResult;  // device_list.hpp

// The state the interface starts from; sent as a bare JSON string.
enum class AppStatus { FirstRun, Locked, Unlocked };

inline constexpr std::array<std::string_view, 3> kAppStatusNames = {"first_run", "locked",
                                                                    "unlocked"};
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<AppStatus>) {
    return kAppStatusNames;
}

// A device name holds 1 to this many characters once trimmed.
inline constexpr std::size_t kMaxDeviceNameChars = 100;

class CorvaneRuntime {
public:
    // Cannot fail. Its transport waits rest::kRuntimeTimeout for a whole request.
    // Without `data_dir` there is no account store. The session, and so the sync
    // manager over it, and the limiter read `clock`.
    explicit CorvaneRuntime(std::shared_ptr<const common::Clock> clock,
                            std::optional<std::filesystem::path> data_dir = std::nullopt);
    CorvaneRuntime(const CorvaneRuntime&) = delete;
    CorvaneRuntime& operator=(const CorvaneRuntime&) = delete;

    // The lock step of every lock path: the cloud configuration goes from memory,
    // then the session locks. Cannot fail; also on a locked runtime.
    void shutdown();
    void lock() { shutdown(); }

    // First run without a data folder or without "account.json" in it (the file is
    // not read); otherwise unlocked exactly while the session holds its key.
    AppStatus stored_app_status() const;
    // The stored account's e-mail; none without a store or a readable file.
    std::optional<std::string> account_email() const;

    const std::optional<core::account::AccountStore>& account_store() const noexcept {
        return account_store_;
    }
    const std::shared_ptr<core::session::SessionHandle>& session() const noexcept {
        return session_;
    }
    const std::shared_ptr<core::sync::SyncManager>& sync_manager() const noexcept {
        return sync_manager_;
    }
    const core::rest::SharedTransport& http_client() const noexcept { return http_client_; }
    // The cloud account's devices, with the configured session. Each sends one
    // blocking request (run them on the blocking pool); without a configuration
    // they fail with "cloud authentication has expired" before any request.
    AuthResult<std::vector<DeviceResult>> list_devices() const;
    // The name is trimmed of white space and must then hold 1 to 100 characters.
    AuthResult<void> rename_device(std::string_view device_id, std::string_view name) const;
    // Refuses this device's own id without a request.
    AuthResult<void> revoke_device(std::string_view device_id) const;

    // The breach check of the unlocked vault's login passwords (health/breach_check.*):
    // the logins with a breached password, highest count first, then by name. The item
    // read, the cache and the requests (one blocking task for all of them) run on
    // `pool`. Ends with "Not unlocked" once the vault locks or the cloud configuration
    // changes, with the failure of a range request when one failed, and with a
    // cancelled error once `hooks.cancelled` answers true.
    boost::asio::awaitable<core::CoreResult<std::vector<health::BreachResult>>,
                           boost::asio::any_io_executor>
    check_password_breaches(
        boost::asio::thread_pool& pool,
        core::breach::RangeService service = core::breach::RangeService::builtin(),
        health::BreachCheckHooks hooks = {}) const;

    // Shared like the rest of the runtime; the limiter is safe to use from any thread.
    UnlockRateLimiter& unlock_limiter() const noexcept { return unlock_limiter_; }

private:
    std::optional<core::account::AccountStore> account_store_;
    std::shared_ptr<core::session::SessionHandle> session_;
    core::rest::SharedTransport http_client_;
    std::shared_ptr<core::sync::SyncManager> sync_manager_;
    mutable UnlockRateLimiter unlock_limiter_;
};

}  // namespace corvane::runtime
