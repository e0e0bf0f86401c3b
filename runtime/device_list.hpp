// The cloud's device list as the device commands return it: one row per device,
// in the order the cloud sent them, with the row of this installation marked.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::runtime {

struct DeviceResult {
    std::string id;  // lower-case hyphenated UUID text
    std::string name;
    std::string device_type;
    std::string created_at;                // RFC 3339 in UTC, written as "+00:00"
    std::optional<std::string> last_sync;  // none: the device never synced
    bool is_current = false;

    bool operator==(const DeviceResult&) const = default;
};

constexpr auto json_record(std::type_identity<DeviceResult>) {
    namespace j = common::json;
    return j::record<DeviceResult>("DeviceResult", j::required("id", &DeviceResult::id),
                                   j::required("name", &DeviceResult::name),
                                   j::required("device_type", &DeviceResult::device_type),
                                   j::required("created_at", &DeviceResult::created_at),
                                   j::optional("last_sync", &DeviceResult::last_sync),
                                   j::required("is_current", &DeviceResult::is_current));
}

// `current_device_id` is this installation's device id from the cloud
// configuration, compared with each id text byte for byte.
std::vector<DeviceResult> device_results(std::span<const sync_protocol::DeviceInfo> devices,
                                         std::string_view current_device_id);

}  // namespace corvane::runtime
