// The browser extension's connection status, as the interface shows it.
#pragma once

#include <type_traits>

#include "common/json/record.hpp"
#include "desktop/ipc/command.hpp"

namespace corvane::desktop::commands {

struct ExtensionConnectionStatus {
    bool recently_connected = false;
};

constexpr auto json_record(std::type_identity<ExtensionConnectionStatus>) {
    namespace j = common::json;
    return j::record<ExtensionConnectionStatus>(
        "ExtensionConnectionStatus",
        j::required("recently_connected", &ExtensionConnectionStatus::recently_connected));
}

// True while an extension's request was accepted by the local API in the last 120 s.
ExtensionConnectionStatus get_extension_connection_status();

inline constexpr CommandEntry kGetExtensionConnectionStatus =
    sync_command<&get_extension_connection_status>;

}  // namespace corvane::desktop::commands
