// The browser extension's connection status, as the interface shows it.
#pragma once

#include <span>
#include <type_traits>

#include "common/json/record.hpp"

#include "desktop/ipc/command_row.hpp"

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

// This family's rows of the command table.
std::span<const CommandRow> extension_command_rows();

}  // namespace corvane::desktop::commands
