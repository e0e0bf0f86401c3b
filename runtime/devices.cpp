// The runtime's three device operations: one request each with the runtime's
// client, against the configured server, with the sync manager's access token.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/rest/devices.hpp"
#include "core/rest/http_client.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::runtime {
namespace {

namespace sp = sync_protocol;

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

// Unicode White_Space, the characters a name is trimmed of.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct Scalar {
    char32_t value;
    std::size_t length;
};

// The name arrives as JSON text, so it is well-formed UTF-8.
Scalar decode(std::string_view text, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + length > text.size()) return {0xFFFD, text.size() - at};
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (b(i) & 0x3F);
    return {value, length};
}

// The trimmed name and its number of characters.
std::pair<std::string, std::size_t> trim_name(std::string_view name) {
    struct Piece {
        std::size_t at;
        Scalar scalar;
    };
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < name.size();) {
        const Scalar s = decode(name, at);
        pieces.push_back({at, s});
        at += s.length;
    }
    std::size_t first = 0;
    std::size_t last = pieces.size();
    while (first < last && is_white_space(pieces[first].scalar.value)) ++first;
    while (last > first && is_white_space(pieces[last - 1].scalar.value)) --last;
    if (first == last) return {std::string(), 0};
    const std::size_t begin = pieces[first].at;
    const std::size_t end = pieces[last - 1].at + pieces[last - 1].scalar.length;
    return {std::string(name.substr(begin, end - begin)), last - first};
}

std::expected<common::Uuid, AuthError> device_id_of(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AuthError::invalid_account_input("device id is invalid"));
    return *id;
}

}  // namespace

AuthResult<std::vector<DeviceResult>> CorvaneRuntime::list_devices() const {
    const auto config = sync_manager_->get_config();
    if (!config) return std::unexpected(AuthError::cloud_auth_expired());
    auto devices = core::rest::list_devices(core::rest::HttpClient(http_client_),
                                            config->server_url, config->access_token.view());
    if (!devices) return std::unexpected(device_failure(devices.error()));
    return device_results(*devices, config->device_id);
}

AuthResult<void> CorvaneRuntime::rename_device(std::string_view device_id,
                                               std::string_view name) const {
    auto id = device_id_of(device_id);
    if (!id) return std::unexpected(id.error());
    auto [trimmed, count] = trim_name(name);
    if (count == 0 || count > kMaxDeviceNameChars) {
        return std::unexpected(
            AuthError::invalid_account_input("device name must contain 1 to 100 characters"));
    }
    const auto config = sync_manager_->get_config();
    if (!config) return std::unexpected(AuthError::cloud_auth_expired());
    auto renamed = core::rest::rename_device(core::rest::HttpClient(http_client_),
                                             config->server_url, config->access_token.view(), *id,
                                             sp::DeviceRenameRequest{.name = std::move(trimmed)});
    if (!renamed) return std::unexpected(device_failure(renamed.error()));
    return {};
}

AuthResult<void> CorvaneRuntime::revoke_device(std::string_view device_id) const {
    auto id = device_id_of(device_id);
    if (!id) return std::unexpected(id.error());
    const auto config = sync_manager_->get_config();
    if (!config) return std::unexpected(AuthError::cloud_auth_expired());
    if (id->to_string() == config->device_id) {
        return std::unexpected(AuthError::invalid_account_input(
            "remove this account from the current device instead"));
    }
    auto revoked = core::rest::revoke_device(core::rest::HttpClient(http_client_),
                                             config->server_url, config->access_token.view(), *id);
    if (!revoked) return std::unexpected(device_failure(revoked.error()));
    return {};
}

}  // namespace corvane::runtime
