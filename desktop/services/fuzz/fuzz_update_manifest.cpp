// An update manifest body, read as the gate reads it (the priority members) and as the
// updater reads it (the newer build). Refusals are fine; a crash is not, nor an accepted
// manifest that breaks a member's rule, names a member twice, is over the size limit, or
// that the two readers or a second JSON parser read differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/release_version.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/services/updater.hpp"

namespace {

namespace desktop = corvane::desktop;

constexpr std::string_view kCurrentVersion = "0.1.0";

void require(bool holds) {
    if (!holds) std::abort();
}

// Whether the top-level object names a member twice, by a parser of its own: the names
// read before any syntax error count.
class TopLevelNames : public nlohmann::json_sax<nlohmann::json> {
public:
    bool twice = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth_, true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& name) override {
        if (depth_ == 1 && !names_.insert(name).second) twice = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    int depth_ = 0;
    std::set<std::string> names_;
};

bool names_a_member_twice(std::string_view body) {
    TopLevelNames names;
    try {
        (void)nlohmann::json::sax_parse(body, &names);  // the names seen so far are what counts
    } catch (const std::exception&) {
        // Thrown only past the names already recorded.
    }
    return names.twice;
}

std::string padded_to(std::string_view body, std::size_t size) {
    std::string padded(body);
    padded.resize(size, ' ');
    return padded;
}

bool same(const std::optional<desktop::UpdateMetadata>& a,
          const std::optional<desktop::UpdateMetadata>& b) {
    if (!a || !b) return !a && !b;
    return a->priority == b->priority && a->critical_reason == b->critical_reason &&
           a->critical_local_access == b->critical_local_access;
}

void check_metadata(std::string_view body) {
    const auto metadata = desktop::read_update_manifest(body);
    if (!metadata) return;
    require(body.size() <= desktop::kMaxManifestBytes);
    require(!names_a_member_twice(body));
    if (const auto& found = *metadata) {
        const auto priority = static_cast<std::size_t>(found->priority);
        require(priority < desktop::kUpdatePriorityNames.size());
        // An optional update without a reason is no answer at all.
        require(found->priority != desktop::UpdatePriority::Optional || found->critical_reason);
        require(!found->critical_local_access || *found->critical_local_access == "blocked" ||
                *found->critical_local_access == "read_only");
        require(!found->critical_reason || found->critical_reason->size() <= body.size());
    }

    // Trailing white space changes nothing until the body outgrows the limit.
    if (body.size() < desktop::kMaxManifestBytes) {
        const auto spaced = desktop::read_update_manifest(padded_to(body, body.size() + 1));
        require(spaced && same(*spaced, *metadata));
    }
    require(!desktop::read_update_manifest(padded_to(body, desktop::kMaxManifestBytes + 1)));
}

void check_update(std::string_view body) {
    const auto update = desktop::read_available_update(body, kCurrentVersion);
    if (!update) return;
    // The updater never sees a manifest the gate would refuse.
    require(desktop::read_update_manifest(body).has_value());
    require(!desktop::read_available_update(padded_to(body, desktop::kMaxManifestBytes + 1),
                                            kCurrentVersion));
    if (!*update) return;
    const auto& offered = **update;
    // Only ever a newer release.
    require(corvane::common::compare_release_versions(offered.version, kCurrentVersion) == 1);
    require(offered.current_version == kCurrentVersion && offered.raw_json == body);

    // Another parser reads the same build from the same text.
    const auto other = nlohmann::json::parse(body, nullptr, false);
    if (other.is_discarded()) return;
    const auto& build = other.at("platforms").at(desktop::kUpdatePlatformKey);
    require(other.at("version") == offered.version && build.at("url") == offered.url &&
            build.at("signature") == offered.signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check_metadata(body);
    check_update(body);
    return 0;
}
