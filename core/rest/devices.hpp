// The account's devices: the list, renaming and revoking one. Failures name the
// request ("device list", "device rename", "device revoke") and its status.
#pragma once

#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::core::rest {

// Failures of all three: the network error with the client's description (no
// answer); AuthExpired for 401 and 403; "<label> was rejected with HTTP <status>"
// for another 4xx and "<label> returned HTTP <status>" for any other failure status
// (for 401 and 403 the message is the rejection text too).
EndpointResult<std::vector<sync_protocol::DeviceInfo>> list_devices(const Transport& client,
                                                                    std::string_view base,
                                                                    std::string_view access_token);
// Decode failure of the list: "invalid device response: {}".

// PATCH /auth/devices/{id} {"name"}; the answer's body is not read.
EndpointResult<void> rename_device(const Transport& client, std::string_view base,
                                   std::string_view access_token, const common::Uuid& device_id,
                                   const sync_protocol::DeviceRenameRequest& body);

// DELETE /auth/devices/{id}; the answer's body is not read.
EndpointResult<void> revoke_device(const Transport& client, std::string_view base,
                                   std::string_view access_token, const common::Uuid& device_id);

}  // namespace corvane::core::rest
