// The browser extension's connection status, as the interface shows it.
#pragma once

#include <span>
#include <type_traits>

#include "common/json/declare.hpp"

#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

struct ExtensionConnectionStatus {
    bool recently_connected = false;
};

// True while an extension's request was accepted by the local API in the last 120 s.
ExtensionConnectionStatus get_extension_connection_status(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> extension_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::ExtensionConnectionStatus);
