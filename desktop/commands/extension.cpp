#include "desktop/commands/extension.hpp"

#include <chrono>

#include "desktop/bridge/extension_bridge.hpp"

namespace corvane::desktop::commands {

ExtensionConnectionStatus get_extension_connection_status() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const std::optional<std::uint64_t> now =
        seconds < 0 ? std::nullopt : std::optional(static_cast<std::uint64_t>(seconds));
    return {bridge::recently_connected(bridge::LAST_SEEN.load(std::memory_order_relaxed), now)};
}

}  // namespace corvane::desktop::commands
