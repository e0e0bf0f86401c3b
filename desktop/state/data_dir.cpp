#include "desktop/state/data_dir.hpp"

#include <cstdlib>
#include <optional>

#include "core/account/account_store.hpp"

namespace corvane::desktop {

namespace {

// XDG base folders must be absolute; a relative value is ignored. A relative $HOME would
// put the vault under the working directory just the same, so it counts as none.
std::optional<std::filesystem::path> user_data_base() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_dir() {
    auto base = user_data_base();
    if (!base) {
        return std::unexpected(std::string(
            "No per-user data folder: set HOME (or XDG_DATA_HOME) to an absolute path"));
    }
    return *base / kAppIdentifier;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    return core::account::ensure_data_dir(dir);
}

}  // namespace corvane::desktop
