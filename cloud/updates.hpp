// The update service: manifests and signed builds published as files in a folder under
// the service's data folder, so that whoever runs the service can publish updates.
//
//   updates/<target>/<arch>/manifest.json   the newest release for that platform: the
//                                           updater's manifest, with its "version"
//   updates/files/<name>                    the signed builds the manifests point to
//
// GET /v1/<target>/<arch>/<version> answers the manifest when its version is newer than
// <version>, else 204 (no update); GET /v1/files/<name> answers the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cloud/http.hpp"

namespace corvane::cloud {

inline constexpr std::string_view kUpdatesPrefix = "/v1/";
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kUpdateFilesFolder = "files";
// A published manifest is a few members long; a build is one archive.
inline constexpr std::size_t kMaxPublishedManifest = 64 * 1024;
inline constexpr std::size_t kMaxPublishedFile = 512 * 1024 * 1024;

// The answer to a request below kUpdatesPrefix; none for any other path.
std::optional<HttpResponse> update_answer(const std::filesystem::path& folder,
                                          const HttpRequest& request);

}  // namespace corvane::cloud
