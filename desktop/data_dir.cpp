/*
 * Works out where the application's data lives and makes that folder accessible to its owner
 * alone. data_dir only computes a path; creating the folder and setting its mode is left to
 * ensure_private_dir, which reports the first failing step as text.
 */
#include "desktop/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corvane::desktop {

namespace {

// XDG base folders must be absolute; a relative value is ignored.
std::filesystem::path user_data_base() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    // With neither variable usable, the data folder lands under the working directory.
    return ".";
}

}  // namespace

std::filesystem::path data_dir() { return user_data_base() / kAppIdentifier; }

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    // Parents get default permissions; only the last folder is made private. Without a parent
    // part, error stays clear and the check below passes.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return std::unexpected("Create data directory: " + error.message());
    // Created private, never briefly readable by others.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("Create data directory: " + std::string(std::strerror(errno)));
    }
    // EEXIST was let through above, and it is also what mkdir reports when a plain file has the
    // name.
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected("Create data directory: " + dir.string() + " is not a folder");
    }
    // mkdir leaves the mode of an existing folder alone, so it is set here for that case.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected("Protect data directory: " + std::string(std::strerror(errno)));
    }
    return {};
}

}  // namespace corvane::desktop
