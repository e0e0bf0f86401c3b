/*
 * Maps a request path below the update prefix onto files in the published folder and turns the
 * outcome into an HTTP response. `update_answer` splits the path and vets every segment before one
 * reaches the file system, then either serves a build itself or hands three segments to
 * `manifest_answer`. Both branches load the whole file through `read_file`, which enforces a size
 * limit, and each translates its outcome into a status of its own. Nothing is cached, so a newly
 * published file counts from the next request.
 */
#include "cloud/updates.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cloud/answers.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/release_version.hpp"

namespace corvane::cloud {

namespace fs = std::filesystem;

namespace {

// A path segment that names a file or folder and nothing else: no separator, no "." or
// "..", no hidden name.
bool plain_segment(std::string_view segment) {
    // The empty test comes first because front() on an empty view is undefined.
    if (segment.empty() || segment.size() > 128 || segment.front() == '.') return false;
    for (const char c : segment) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Empty parts are kept: "files//a" gives "files", "" and "a", and `plain_segment` then refuses the
// middle one. The result holds at least one part, and the parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

// The whole file, or none when it is missing or larger than `limit`; a read failure is
// answered by the caller as the service's fault.
enum class ReadOutcome { Ok, Missing, TooLarge, Failed };
ReadOutcome read_file(const fs::path& file, std::size_t limit, std::string& out) {
    std::error_code error;
    // A failed status query also gives false here, so it counts as Missing, not Failed.
    if (!fs::is_regular_file(file, error)) return ReadOutcome::Missing;
    const auto size = fs::file_size(file, error);
    if (error) return ReadOutcome::Failed;
    if (size > limit) return ReadOutcome::TooLarge;
    std::ifstream in(file, std::ios::binary);
    out.resize(static_cast<std::size_t>(size));
    // A file that could not be opened, or that shrank after it was measured, fails this read.
    if (!in.read(out.data(), static_cast<std::streamsize>(out.size()))) return ReadOutcome::Failed;
    return ReadOutcome::Ok;
}

HttpResponse no_update() {
    return HttpResponse{.status = 204, .headers = {}, .body = "", .content_type = ""};
}

HttpResponse manifest_answer(const fs::path& folder, std::string_view target, std::string_view arch,
                             std::string_view version) {
    // Comparing the version with itself is a syntax check: an empty result means it is not a
    // release version.
    if (!common::compare_release_versions(version, version))
        return message_answer(400, "Invalid version");
    std::string body;
    switch (read_file(folder / target / arch / kManifestFile, kMaxPublishedManifest, body)) {
        // A platform with nothing published is up to date, not an error.
        case ReadOutcome::Missing:
            return no_update();
        case ReadOutcome::TooLarge:
        case ReadOutcome::Failed:
            return message_answer(500, "The published manifest cannot be served");
        case ReadOutcome::Ok:
            break;
    }
    auto manifest = common::json::parse(body);
    if (!manifest || !manifest->is_object() || !manifest->contains("version") ||
        !(*manifest)["version"].is_string())
        return message_answer(500, "The published manifest cannot be served");
    const auto order =
        common::compare_release_versions((*manifest)["version"].get<std::string>(), version);
    if (!order) return message_answer(500, "The published manifest cannot be served");
    // The published version is the left operand, so only a positive order means newer; equal or
    // older ones never cause a downgrade.
    if (*order <= 0) return no_update();
    return HttpResponse{
        .status = 200, .headers = {}, .body = std::move(body), .content_type = "application/json"};
}

}  // namespace

std::optional<HttpResponse> update_answer(const fs::path& folder, const HttpRequest& request) {
    std::string_view path = request.path();
    if (!path.starts_with(kUpdatesPrefix)) return std::nullopt;
    path.remove_prefix(kUpdatesPrefix.size());
    const auto parts = split(path);
    for (const auto part : parts) {
        if (!plain_segment(part)) return message_answer(404, "Not found");
    }
    const bool file = parts.size() == 2 && parts[0] == kUpdateFilesFolder;
    // "files/app.zip" takes the file branch and "linux/x64/1.2.0" the manifest branch. The shape
    // is tested before the method, so a POST to an unknown path gets 404, not 405.
    if (!file && parts.size() != 3) return message_answer(404, "Not found");
    if (request.method != "GET" && request.method != "HEAD")
        return message_answer(405, "Method not allowed");
    if (!file) return manifest_answer(folder, parts[0], parts[1], parts[2]);

    std::string body;
    switch (read_file(folder / kUpdateFilesFolder / parts[1], kMaxPublishedFile, body)) {
        case ReadOutcome::Missing:
            return message_answer(404, "Not found");
        case ReadOutcome::TooLarge:
        case ReadOutcome::Failed:
            return message_answer(500, "The published file cannot be served");
        case ReadOutcome::Ok:
            break;
    }
    return HttpResponse{.status = 200,
                        .headers = {},
                        .body = std::move(body),
                        .content_type = "application/octet-stream"};
}

}  // namespace corvane::cloud
