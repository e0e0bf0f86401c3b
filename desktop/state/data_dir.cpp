#include "desktop/state/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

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
    std::error_code error;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return std::unexpected("Create data directory: " + error.message());
    // Created private, never briefly readable by others.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("Create data directory: " + std::string(std::strerror(errno)));
    }
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected("Create data directory: " + dir.string() + " is not a folder");
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected("Protect data directory: " + std::string(std::strerror(errno)));
    }
    return {};
}

}  // namespace corvane::desktop
