/*
 * Carries an update from the manifest to the program file on disk. A check reads the manifest,
 * keeps only a newer build and attaches the gate verified under the built-in key;
 * UpdaterOperations remembers that result in found_, and a later install works from a copy of it.
 * Installation downloads the whole build into memory, verifies its signature there, and only then
 * writes and renames it over the program. The coroutines hand the blocking work to the blocking
 * pool and hold mutex_ only around found_ and installing_, never across a co_await.
 */
#include "desktop/services/updater.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/release_version.hpp"
#include "core/rest/transport.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop {

namespace fs = std::filesystem;

std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    const core::rest::Transport& transport, const std::string& manifest_url,
    std::string_view current_version) {
    // Three outcomes are told apart: an error, an empty optional, which is reported as no update,
    // and a body to read.
    auto body = fetch_manifest_body(transport, manifest_url);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::nullopt;
    auto update = read_available_update(**body, current_version);
    // Both an unusable manifest and one with nothing newer end here, so the gate is checked only
    // for a build that will be offered.
    if (!update || !*update) return update;
    auto gate = checked_update_metadata(**body, current_version, builtin_update_public_key());
    // A gate that does not verify fails the whole check: the update is not offered with its
    // priority or reason merely left out.
    if (!gate) return std::unexpected(std::string(kManifestParseFailed) + gate.error());
    (*update)->gate = std::move(*gate);
    return update;
}

// Looks in at most six folders, starting with the program's own. For /a/b/c/d/e/f/g/prog these are
// /a/b/c/d/e/f/g up to /a/b; a CMakeCache.txt in /a is not seen.
bool built_from_source(const fs::path& executable) {
    std::error_code error;
    fs::path folder = executable.parent_path();
    for (int depth = 0; depth < 6 && !folder.empty(); ++depth) {
        // The error_code overload does not throw, so a folder that cannot be examined counts as
        // having no CMakeCache.txt.
        if (fs::exists(folder / "CMakeCache.txt", error)) return true;
        // The parent of the root is the root itself, so without this stop the remaining rounds
        // would look there again.
        if (folder == folder.root_path()) break;
        folder = folder.parent_path();
    }
    return false;
}

std::expected<void, std::string> install_update(const core::rest::Transport& transport,
                                                const AvailableUpdate& update,
                                                const std::optional<UpdatePublicKey>& key,
                                                const fs::path& executable,
                                                const InstallProgress& progress) {
    if (!key) return std::unexpected(std::string(kNoUpdateKey));
    // Compared again here although the check already did, so this function refuses a downgrade
    // whoever calls it. An equal version (order 0) and a pair that gives no order are refused too.
    const auto order = common::compare_release_versions(update.version, update.current_version);
    if (!order || *order <= 0)
        return std::unexpected("Refusing to install version " + update.version + " over " +
                               update.current_version);
    std::error_code error;
    // Resolves symbolic links, so that the build-folder test sees where the program really lives
    // and the rename replaces the program file, not a link to it.
    const fs::path target = fs::canonical(executable, error);
    if (error) return std::unexpected("Cannot find the running program: " + error.message());
    if (built_from_source(target)) return std::unexpected(std::string(kBuiltFromSource));

    core::rest::HttpRequest request;
    request.method = core::rest::Method::Get;
    request.url = update.url;
    request.max_body_bytes = kMaxUpdateDownload;
    auto response = transport.send(request);
    if (!response)
        return std::unexpected("download update failed: " + response.error().description);
    if (response->status < 200 || response->status > 299)
        return std::unexpected("download update failed: status " +
                               std::to_string(response->status));
    if (response->body_too_large)
        return std::unexpected("download update failed: the build is too large");
    if (response->body_error)
        return std::unexpected("download update failed: " + *response->body_error);
    const std::string_view bytes = response->body.view();
    // The transfer is already complete at this point, so each callback runs once with the full
    // size: a 1000-byte build reports 1000 as the total and then one chunk of 1000. Neither call
    // means that the build has been verified.
    if (progress.started) progress.started(bytes.size());
    if (progress.received) progress.received(bytes.size());

    // A view into the response's body, not a copy: response must outlive data. The bytes verified
    // next are therefore the same ones written to disk further down.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    if (auto verified = verify_update_signature(*key, update.signature, data); !verified)
        return std::unexpected("The downloaded update is not signed by Corvane (" +
                               verified.error() + "); nothing was installed");

    // Written beside the program and renamed over it: the old program or the new, never
    // a part of either.
    auto writer = common::PrivateFileWriter::begin(target, common::WriteMode::Replace);
    if (!writer) return std::unexpected("Cannot install the update: " + writer.error().message);
    if (auto written = writer->write(data); !written)
        return std::unexpected("Cannot install the update: " + written.error().message);
    // Set on the temporary file before the commit, so the program is executable from the moment it
    // takes the target's name. The mode leaves access to the owner alone.
    if (::chmod(writer->temporary_path().c_str(), 0700) != 0)
        return std::unexpected(std::string("Cannot install the update: ") + std::strerror(errno));
    // A commit may report an error although the new file is already in place; committed() tells
    // the two cases apart, and only a build that did not reach the target counts as not installed.
    if (auto committed = writer->commit(); !committed && !writer->committed())
        return std::unexpected("Cannot install the update: " + committed.error().message);
    return {};
}

namespace {

// The interface's record of an available update: the manifest as it came, but for the
// three members of its gate, which are those the release signature vouches for.
std::string update_info_json(const AvailableUpdate& update) {
    common::json::Value info = common::json::Value::object();
    info["version"] = update.version;
    info["currentVersion"] = update.current_version;
    info["date"] = update.date ? common::json::Value(*update.date) : common::json::Value(nullptr);
    info["body"] = update.body ? common::json::Value(*update.body) : common::json::Value(nullptr);
    // Text that does not parse, or whose top level is not an object, becomes an empty object, so
    // the three gate members below can still be set.
    auto manifest = common::json::parse(update.raw_json).value_or(common::json::Value::object());
    if (!manifest.is_object()) manifest = common::json::Value::object();
    const UpdateMetadata gate = update.gate.value_or(UpdateMetadata{});
    // The enum's value is the index into the names, so kUpdatePriorityNames must keep the order of
    // the priority enum.
    manifest["update_priority"] =
        std::string(kUpdatePriorityNames[static_cast<std::size_t>(gate.priority)]);
    manifest["critical_reason"] = gate.critical_reason ? common::json::Value(*gate.critical_reason)
                                                       : common::json::Value(nullptr);
    manifest["critical_local_access"] = gate.critical_local_access
                                            ? common::json::Value(*gate.critical_local_access)
                                            : common::json::Value(nullptr);
    info["rawJson"] = std::move(manifest);
    return common::json::dump(info);
}

}  // namespace

// Any command other than the check starts an installation, so callers must pass only the two
// updater commands. Each coroutine owns its shared pointer and invocation, which keeps both alive
// while it is suspended.
void UpdaterOperations::run(Invocation&& invocation, const boost::asio::any_io_executor& executor) {
    if (invocation.command == "shell:update_check") {
        boost::asio::co_spawn(executor, check(shared_from_this(), std::move(invocation)),
                              boost::asio::detached);
    } else {
        boost::asio::co_spawn(executor, install(shared_from_this(), std::move(invocation)),
                              boost::asio::detached);
    }
}

boost::asio::awaitable<void> UpdaterOperations::check(std::shared_ptr<UpdaterOperations> self,
                                                      Invocation invocation) {
    auto transport = self->state_.http_client();
    auto work = [transport, url = manifest_url()] {
        return check_for_update(*transport, url, update_current_version());
    };
    auto found = co_await on_blocking_pool(std::move(work));
    if (!found) {
        common::log_warn("Update check failed: " + found.error());
        invocation.reply.error_text(found.error());
        co_return;
    }
    {
        // A check that finds nothing newer clears the earlier result, while a failed one has
        // already returned and leaves it in place.
        std::lock_guard lock(self->mutex_);
        self->found_ = *found;
    }
    invocation.reply.ok(*found ? common::SecretString(update_info_json(**found))
                               : common::SecretString("null"));
}

boost::asio::awaitable<void> UpdaterOperations::install(std::shared_ptr<UpdaterOperations> self,
                                                        Invocation invocation) {
    std::optional<AvailableUpdate> update;
    {
        std::lock_guard lock(self->mutex_);
        // Testing and setting installing_ under one lock lets only one of two simultaneous
        // requests start. The update is copied, so a check finishing meanwhile may replace found_
        // without changing what is being installed.
        if (!self->installing_ && self->found_) {
            update = self->found_;
            self->installing_ = true;
        } else if (self->installing_) {
            invocation.reply.error_text("An update is already being installed");
            co_return;
        }
    }
    if (!update) {
        invocation.reply.error_text("No update to install: check for updates first");
        co_return;
    }
    auto transport = self->state_.http_client();
    Shell* shell = &self->shell_;
    auto work = [transport, shell, update = std::move(*update), executable = self->executable_] {
        InstallProgress progress{
            .started =
                [shell](std::optional<std::size_t> total) {
                    common::json::Value event{{"event", "Started"}};
                    event["data"] = {{"contentLength", total ? common::json::Value(*total)
                                                             : common::json::Value(nullptr)}};
                    shell->emit("shell:update-progress", common::json::dump(event));
                },
            .received =
                [shell](std::size_t chunk) {
                    common::json::Value event{{"event", "Progress"}};
                    event["data"] = {{"chunkLength", chunk}};
                    shell->emit("shell:update-progress", common::json::dump(event));
                }};
        auto installed =
            install_update(*transport, update, builtin_update_public_key(), executable, progress);
        // Sent from the worker, before the reply to the command; a failed installation sends no
        // such event and is reported by the reply alone.
        if (installed) shell->emit("shell:update-progress", R"({"event":"Finished"})");
        return installed;
    };
    auto installed = co_await on_blocking_pool(std::move(work));
    {
        // Cleared on success and failure alike, so that a failed installation can be tried again.
        std::lock_guard lock(self->mutex_);
        self->installing_ = false;
    }
    if (!installed) {
        common::log_warn("Update not installed: " + installed.error());
        invocation.reply.error_text(installed.error());
        co_return;
    }
    common::log_info("Update installed; it runs from the next start");
    invocation.reply.ok("null");
}

}  // namespace corvane::desktop
