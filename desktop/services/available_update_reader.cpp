// The updater's reading of a manifest: the newer build it offers this platform. Apart from
// the rest of the updater, which needs the application, so that it can be fuzzed on its own.
#include <utility>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/release_version.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/services/updater.hpp"

namespace corvane::desktop {

namespace {

std::optional<std::string> text_member(const common::json::Value& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::expected<std::optional<AvailableUpdate>, std::string> read_available_update(
    std::string_view manifest, std::string_view current_version) {
    // The same reading as the shell's: a member twice or a broken priority is refused here too.
    if (auto metadata = read_update_manifest(manifest); !metadata)
        return std::unexpected(std::string(kManifestParseFailed) + metadata.error());
    auto value = common::json::parse(manifest);
    if (!value)
        return std::unexpected(std::string(kManifestParseFailed) + value.error().to_string());
    const auto version = text_member(*value, "version");
    if (!version) return std::unexpected("the manifest names no version");
    const auto order = common::compare_release_versions(*version, current_version);
    if (!order)
        return std::unexpected("the manifest's version \"" + *version + "\" is not a release");
    if (*order <= 0) return std::nullopt;

    const auto platforms = value->find("platforms");
    if (platforms == value->end() || !platforms->is_object())
        return std::unexpected("the manifest has no platforms");
    const auto entry = platforms->find(kUpdatePlatformKey);
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected("the manifest has no build for " + std::string(kUpdatePlatformKey));
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature)
        return std::unexpected("the manifest's build for " + std::string(kUpdatePlatformKey) +
                               " lacks its url or signature");
    return AvailableUpdate{.version = *version,
                           .current_version = std::string(current_version),
                           .date = text_member(*value, "pub_date"),
                           .body = text_member(*value, "notes"),
                           .raw_json = std::string(manifest),
                           .url = std::move(*url),
                           .signature = std::move(*signature),
                           .gate = std::nullopt};
}

}  // namespace corvane::desktop
