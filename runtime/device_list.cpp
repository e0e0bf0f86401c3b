/*
 * Turns the cloud's device records into result rows in one pass; an empty list gives an empty
 * result.
 */
#include "runtime/device_list.hpp"

#include "common/time.hpp"

namespace corvane::runtime {

std::vector<DeviceResult> device_results(std::span<const sync_protocol::DeviceInfo> devices,
                                         std::string_view current_device_id) {
    std::vector<DeviceResult> rows;
    rows.reserve(devices.size());
    for (const auto& device : devices) {
        DeviceResult row{.id = device.id.to_string(),
                         .name = device.name,
                         .device_type = device.device_type,
                         .created_at = common::format_rfc3339_offset(device.created_at),
                         .last_sync = std::nullopt,
                         .is_current = false};
        if (device.last_sync) row.last_sync = common::format_rfc3339_offset(*device.last_sync);
        // Compares against the id text just written to the row, so a current id spelled
        // differently, or left empty, marks no row as current.
        row.is_current = row.id == current_device_id;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace corvane::runtime
