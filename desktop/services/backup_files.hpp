// What the backup sources share: their log target and two small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace corvane::desktop::backup {

inline constexpr std::string_view kLogTarget = "corvane_desktop_lib::backup";

// Whether anything (a link included, which is never followed) is at the path.
inline bool exists_at(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::desktop::backup
