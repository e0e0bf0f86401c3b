// The tests' temporary folder: a fresh folder only its owner can enter, under the
// system's temporary folder, removed with everything in it when the test ends. Header
// only, so that every test program can use it whatever it links.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::common::testing {

class TempDir {
public:
    // `label` goes into the folder's name, so that a folder left by a crashed test says
    // which test left it.
    explicit TempDir(std::string_view label = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("corvane-" + std::string(label) + "-XXXXXX"))
                .string();
        // mkdtemp picks a name nobody holds and creates it in one step, mode 0700.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "Create folder " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path file(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::common::testing
