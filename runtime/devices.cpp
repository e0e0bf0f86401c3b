// The runtime's three device operations: one request each through the runtime's
// transport, against the configured server, with the sync manager's access token.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rest/devices.hpp"
#include "core/sync/sync_manager.hpp"
#include "runtime/corvane_runtime.hpp"
#include "runtime/device_list.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::runtime {
namespace {

namespace sp = sync_protocol;

// Sorts an endpoint failure by who can act on it: an expired login asks for signing in again, a
// 4xx answer blames the input, and the rest counts as network trouble. A 404 thus becomes an input
// error and a 503 a network error, both keeping the endpoint's message.
AuthError device_failure(const core::rest::EndpointError& e) {
    using core::rest::EndpointFailure;
    switch (e.failure) {
        case EndpointFailure::AuthExpired:
            return AuthError::cloud_auth_expired();
        case EndpointFailure::Status:
            if (e.status >= 400 && e.status <= 499)
                return AuthError::invalid_account_input(e.message);
            return AuthError::network(e.message);
        default:
            return AuthError::network(e.message);
    }
}

// Runs before a request is built, so malformed id text ends as an input error without reaching the
// server.
std::expected<common::Uuid, AuthError> device_id_of(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AuthError::invalid_account_input("device id is invalid"));
    return *id;
}

}  // namespace

AuthResult<std::vector<DeviceResult>> CorvaneRuntime::list_devices() const {
    const auto config = sync_manager_->get_config();
    // Having no cloud configuration is reported like an expired login, so callers handle both in
    // one way.
    if (!config) return std::unexpected(AuthError::cloud_auth_expired());
    auto devices =
        core::rest::list_devices(*http_client_, config->server_url, config->access_token.view());
    if (!devices) return std::unexpected(device_failure(devices.error()));
    return device_results(*devices, config->device_id);
}

// The id and then the name are checked before the configuration is read, so bad input is reported
// as such even when signed out.
AuthResult<void> CorvaneRuntime::rename_device(std::string_view device_id,
                                               std::string_view name) const {
    auto id = device_id_of(device_id);
    if (!id) return std::unexpected(id.error());
    // Trimmed of Unicode White_Space, and counted in characters.
    const std::string_view trimmed = vault::trim_white_space(name);
    // Counting after the trim makes a name of spaces alone count 0 and fail. Code points, not
    // bytes, are measured: "é" is two bytes in UTF-8 but counts as 1.
    const std::size_t count = vault::count_code_points(trimmed);
    if (count == 0 || count > kMaxDeviceNameChars) {
        return std::unexpected(
            AuthError::invalid_account_input("device name must contain 1 to 100 characters"));
    }
    const auto config = sync_manager_->get_config();
    if (!config) return std::unexpected(AuthError::cloud_auth_expired());
    auto renamed =
        core::rest::rename_device(*http_client_, config->server_url, config->access_token.view(),
                                  *id, sp::DeviceRenameRequest{.name = std::string(trimmed)});
    if (!renamed) return std::unexpected(device_failure(renamed.error()));
    return {};
}

AuthResult<void> CorvaneRuntime::revoke_device(std::string_view device_id) const {
    auto id = device_id_of(device_id);
    if (!id) return std::unexpected(id.error());
    const auto config = sync_manager_->get_config();
    if (!config) return std::unexpected(AuthError::cloud_auth_expired());
    // Refuses to revoke this installation's own device before anything is sent. The text comes
    // from the parsed id, not from the caller's spelling, so both sides are compared in the form
    // that to_string writes.
    if (id->to_string() == config->device_id) {
        return std::unexpected(AuthError::invalid_account_input(
            "remove this account from the current device instead"));
    }
    auto revoked = core::rest::revoke_device(*http_client_, config->server_url,
                                             config->access_token.view(), *id);
    if (!revoked) return std::unexpected(device_failure(revoked.error()));
    return {};
}

}  // namespace corvane::runtime
