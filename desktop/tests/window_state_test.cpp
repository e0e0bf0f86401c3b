// The window-state file's save: a run killed part-way through a save leaves its
// temporary file behind, and no later run may be kept from saving by it.
#include "desktop/platform/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/uuid.hpp"
#include "core/tests/vault_fixture.hpp"

namespace corvane::desktop::platform {
namespace {
namespace window_state_test {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowStateStore, AStaleTemporaryFromACrashedRunDoesNotBlockTheNextSave) {
    core::testing::TempDir dir;
    const auto file = dir.path() / "window-state.json";
    const std::string pid = std::to_string(::getpid());
    // What killed runs left half-written: a temporary named after the file and the
    // process id alone (a later run may be given the same id), and one of the private
    // file writer's own names.
    const std::filesystem::path stale[] = {
        dir.path() / (".window-state.json." + pid + ".tmp"),
        dir.path() /
            (".window-state.json." + pid + "." + common::Uuid::new_v4().to_string() + ".tmp"),
    };
    for (const auto& path : stale) std::ofstream(path) << R"({"main":{"wid)";
    // Spaced out, so that the saved file's own compact form shows the save happened.
    std::ofstream(file) << R"({ "main" : { "width" : 800 } })";

    const WindowStateStore store(file);
    store.save();

    EXPECT_EQ(read(file), R"({"main":{"width":800}})");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A second save is not blocked by the first either.
    store.save();
    EXPECT_EQ(read(file), R"({"main":{"width":800}})");
}

}  // namespace window_state_test
}  // namespace
}  // namespace corvane::desktop::platform
