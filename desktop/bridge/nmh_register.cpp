/*
 * Registers the native messaging host with Chromium-based browsers by writing a JSON manifest into
 * each one's folder under the home folder. The overload without arguments gathers its inputs from
 * the environment and /proc/self/exe; the other resolves the allowed extension origins, checks
 * that the host binary exists and then handles each folder on its own. A manifest that already
 * says the same is left untouched. Failures are logged and not returned, so the caller goes on
 * either way.
 */
#include "desktop/bridge/nmh_register.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <type_traits>

#include "common/json/json.hpp"
#include "common/json/value_codec.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/utf8.hpp"

namespace corvane::desktop::bridge {

// Names the JSON key of each manifest field, in alphabetical order; a field added to NmhManifest
// needs its entry here to reach the file.
constexpr auto json_record(std::type_identity<NmhManifest>) {
    namespace j = common::json;
    return j::record<NmhManifest>(
        "NmhManifest", j::required("allowed_origins", &NmhManifest::allowed_origins),
        j::required("description", &NmhManifest::description),
        j::required("name", &NmhManifest::name), j::required("path", &NmhManifest::path),
        j::required("type", &NmhManifest::type));
}

namespace {

// The folders under the home folder, as the browsers name them on Linux.
constexpr std::string_view kBrowserFolders[] = {
    ".config/google-chrome/NativeMessagingHosts",
    ".config/chromium/NativeMessagingHosts",
    ".config/microsoft-edge/NativeMessagingHosts",
};

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string quoted(const std::filesystem::path& path) {
    // Appended in place: GCC 12 at -O3 takes "\"" + text for an overlapping copy.
    std::string text = "\"";
    text += common::log_escape(path.string());
    text += '"';
    return text;
}

// True when `file` holds this manifest already, whatever its formatting or key order.
bool up_to_date(const std::filesystem::path& file, const common::json::Value& wanted) {
    // Each failed check below answers false, so a missing, unreadable or broken manifest is simply
    // written again.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    const auto size = std::filesystem::file_size(file, ec);
    // A manifest is a few hundred bytes; anything far larger is not ours to read whole.
    if (ec || size > 64 * 1024) return false;
    std::string text(size, '\0');
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return false;
    const std::size_t got = std::fread(text.data(), 1, text.size(), in);
    (void)std::fclose(in);  // read-only: nothing to lose
    if (got != text.size()) return false;
    const auto parsed = common::json::parse(text);
    return parsed && *parsed == wanted;
}

}  // namespace

std::vector<std::string> resolve_extension_origins(std::string_view ids) {
    std::vector<std::string> origins;
    while (true) {
        const std::size_t comma = ids.find(',');
        // With no comma left, comma is npos and substr takes the rest, so the last piece is
        // handled before the loop ends.
        const std::string_view piece = trim(ids.substr(0, comma));
        if (!piece.empty()) {
            std::string origin = "chrome-extension://" + std::string(piece) + "/";
            if (std::find(origins.begin(), origins.end(), origin) == origins.end())
                origins.push_back(std::move(origin));
        }
        if (comma == std::string_view::npos) break;
        ids.remove_prefix(comma + 1);
    }
    return origins;
}

// Without a home folder the list is empty, and registration then stops with a warning.
std::vector<std::filesystem::path> get_nmh_manifest_paths(
    const std::optional<std::filesystem::path>& home) {
    std::vector<std::filesystem::path> paths;
    if (!home) return paths;
    for (const auto folder : kBrowserFolders) paths.push_back(*home / folder / kNmhManifestFile);
    return paths;
}

std::string render_manifest(const NmhManifest& manifest) {
    return common::json::write(manifest, common::json::Writer::Style::Pretty);
}

void ensure_nmh_registered(const NmhRegistration& where) {
    // A list that is set replaces the built-in one even when it is empty, and an empty one ends
    // the registration just below.
    const auto origins = resolve_extension_origins(
        where.extension_ids ? *where.extension_ids : std::string(kBuiltInExtensionIds));
    if (origins.empty()) {
        common::log_warn("No extension origins resolved; skipping NMH registration");
        return;
    }
    const auto paths = get_nmh_manifest_paths(where.home);
    if (paths.empty()) {
        common::log_warn("No supported browser NMH manifest paths found");
        return;
    }
    const std::filesystem::path host = where.executable_dir / kNmhExecutable;
    std::error_code missing;
    // A manifest naming a host that is not there would give the browser nothing to launch. A
    // failed lookup counts as absent too.
    if (!std::filesystem::exists(host, missing)) {
        common::log_warn("NMH binary not found at " + quoted(host) + ", skipping registration");
        return;
    }
    // JSON text has to be valid UTF-8, while a Linux path may hold other bytes, hence the
    // sanitized path.
    const NmhManifest manifest{
        .allowed_origins = origins,
        .description = std::string(kNmhDescription),
        .name = std::string(kNmhHostName),
        .path = common::sanitize_utf8(host.string()),
        .type = "stdio",
    };
    const common::json::Value wanted = common::json::to_value(manifest);
    const std::string rendered = render_manifest(manifest);
    for (const auto& path : paths) {
        if (up_to_date(path, wanted)) {
            common::log_debug("NMH manifest up-to-date at " + quoted(path));
            continue;
        }
        std::error_code ec;
        // The return value is also false for a folder that exists already, so only ec tells a
        // failure.
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            common::log_warn("Failed to create NMH directory " + quoted(path.parent_path()) + ": " +
                             ec.message());
            continue;
        }
        // A reader (the browser) finds the old manifest or the new one, never a part.
        auto written = common::write_private_file(path, rendered, common::WriteMode::Replace);
        // A failure at SyncFolder comes after the new manifest is in place, so it still counts as
        // registered.
        if (!written && written.error().step != common::FileStep::SyncFolder) {
            common::log_warn("Failed to register NMH manifest at " + quoted(path) + ": " +
                             written.error().message);
            continue;
        }
        common::log_info("NMH manifest registered at " + quoted(path));
    }
}

void ensure_nmh_registered() {
    NmhRegistration where;
    if (const char* ids = std::getenv("CORVANE_EXTENSION_IDS");
        ids != nullptr && common::is_valid_utf8(ids)) {
        where.extension_ids = std::string(ids);
    }
    // A relative HOME would place the manifests under the working directory, so it counts as no
    // home.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        where.home = std::filesystem::path(home);
    std::error_code ec;
    // The link names the running binary, so the host is looked for beside it; if the link cannot
    // be read, the working directory is used instead.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    where.executable_dir = ec || executable.parent_path().empty() ? std::filesystem::path(".")
                                                                  : executable.parent_path();
    ensure_nmh_registered(where);
}

}  // namespace corvane::desktop::bridge
