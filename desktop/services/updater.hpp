// The program's own updater: the check for a newer signed build in the update manifest,
// and its installation. Nothing downloaded is installed unless its signature verifies
// under the build's update key and it is newer than the running version; the running
// program is replaced in one rename, so a kill at any moment leaves the old program or the
// new one. A program run from its build folder is not replaced: the user is told what to
// run instead.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop/ipc/invocation.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/services/update_signature.hpp"

namespace corvane::core::rest {
class Transport;
}

namespace corvane::desktop {

// This build's entry among the manifest's "platforms".
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";
// The signed build is the program itself: one executable.
inline constexpr std::size_t kMaxUpdateDownload = 512 * 1024 * 1024;

inline constexpr std::string_view kBuiltFromSource =
    "Corvane was built from source: update the source and run scripts/run to build and start "
    "the new version";
inline constexpr std::string_view kNoUpdateKey =
    "This build has no key to check downloaded updates with; install the new version from "
    "where this one came from";

struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::string raw_json;  // the manifest as the service sent it
    std::string url;
    std::string signature;
    // Its priority, reason and local access as the release signature vouches for them
    // (checked_update_metadata), set by check_for_update; none when nothing is urgent.
    std::optional<UpdateMetadata> gate;
};

// The update a manifest body offers to `current_version`: none when it is not newer (a
// manifest never leads to a downgrade). The error is the reason the manifest is unusable.
std::expected<std::optional<AvailableUpdate>, std::string> read_available_update(
    std::string_view manifest, std::string_view current_version);

// The manifest request, read for the updater, its gate checked under the build's update
// key. Blocks.
std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    const core::rest::Transport& transport, const std::string& manifest_url,
    std::string_view current_version);

// What an installation reports as it goes: the size once known, then the bytes received.
struct InstallProgress {
    std::function<void(std::optional<std::size_t> total)> started;
    std::function<void(std::size_t chunk)> received;
};

// A program that lives in a build folder (a CMakeCache.txt in one of the folders above it).
bool built_from_source(const std::filesystem::path& executable);

// Downloads the build, checks it against `key`, and puts it in place of `executable`.
// The error says what stopped it; the program on disk is then as it was. Blocks.
std::expected<void, std::string> install_update(const core::rest::Transport& transport,
                                                const AvailableUpdate& update,
                                                const std::optional<UpdatePublicKey>& key,
                                                const std::filesystem::path& executable,
                                                const InstallProgress& progress);

class AppState;

// The interface's two updater operations, which the gate never stands in front of, so
// that a critical update can always be installed: "shell:update_check" answers the newer
// build the manifest offers ({version, currentVersion, date, body, rawJson}, the
// manifest's priority, reason and local access in rawJson as checked) or null, and
// "shell:update_install" installs the one the last check found, reporting
// "shell:update-progress" events as it goes. Both run on the async runtime, their
// blocking work on the blocking pool.
class UpdaterOperations : public std::enable_shared_from_this<UpdaterOperations> {
public:
    UpdaterOperations(AppState& state, Shell& shell, std::filesystem::path executable)
        : state_(state), shell_(shell), executable_(std::move(executable)) {}

    // Takes a "shell:update_check" or "shell:update_install" invocation and answers it
    // from a task on `executor`; the task keeps this object alive. Made with make_shared.
    void run(Invocation&& invocation, const boost::asio::any_io_executor& executor);

private:
    static boost::asio::awaitable<void> check(std::shared_ptr<UpdaterOperations> self,
                                              Invocation invocation);
    static boost::asio::awaitable<void> install(std::shared_ptr<UpdaterOperations> self,
                                                Invocation invocation);

    AppState& state_;
    Shell& shell_;
    std::filesystem::path executable_;
    std::mutex mutex_;
    std::optional<AvailableUpdate> found_;  // by the last check
    bool installing_ = false;
};

}  // namespace corvane::desktop
