/*
 * Builds the list of route families and finds the route for a method and path. The families come
 * from one list header, included twice under two meanings of the same macro. Router refuses
 * duplicates when it is made; match then strips the API prefix and compares the path with each
 * pattern segment by segment, in registration order, collecting the placeholder values on the way.
 */
#include "cloud/router.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/log.hpp"

// Each family's table, declared by its line in the list.
namespace corvane::cloud::routes {
// The macro has no semicolon, so the lines of the list must supply it. The list is included again
// below and therefore must not carry an include guard.
#define CLOUD_ROUTE_FAMILY(name) RouteFamily name##_family()
#include "cloud/routes/families.hpp"
#undef CLOUD_ROUTE_FAMILY
}  // namespace corvane::cloud::routes

namespace corvane::cloud {

namespace {

// The next segment of a path that starts with '/', taken off the front.
std::string_view take_segment(std::string_view& path) {
    // Needs a non-empty path. "/auth/login" gives "auth" and leaves "/login"; a trailing slash
    // leaves one more, empty segment, so "/sync/" does not fit "/sync".
    path.remove_prefix(1);
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    return segment;
}

// A signed 32-bit integer in its one decimal form.
std::optional<std::int32_t> canonical_integer(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // "007" and "-0" parse but print as "7" and "0", so the round trip turns them away.
    if (std::to_string(value) != text) return std::nullopt;
    return value;
}

// Fills `ids`, `numbers` and `texts` with the "{}", "{n}" and "{s}" segments
// when `path` fits `pattern`.
bool fits(std::string_view pattern, std::string_view path, std::vector<common::Uuid>& ids,
          std::vector<std::int32_t>& numbers, std::vector<std::string>& texts) {
    // The caller reuses these vectors from one pattern to the next, and a failed fit may leave
    // values behind.
    ids.clear();
    numbers.clear();
    texts.clear();
    while (!pattern.empty() && !path.empty()) {
        const std::string_view want = take_segment(pattern);
        const std::string_view have = take_segment(path);
        if (want == "{}") {
            auto id = common::Uuid::parse(have);
            if (!id || id->to_string() != have) return false;
            ids.push_back(*id);
        } else if (want == "{n}") {
            const auto number = canonical_integer(have);
            if (!number) return false;
            numbers.push_back(*number);
        } else if (want == "{s}") {
            // Decoding comes after splitting, so an encoded slash (%2F) stays inside its segment.
            auto text = percent_decode(have);
            if (!text || text->size() > kMaxTextSegment) return false;
            texts.push_back(std::move(*text));
        } else if (want != have) {
            return false;
        }
    }
    return pattern.empty() && path.empty();
}

}  // namespace

std::string Route::name() const {
    std::string out;
    out.reserve(method_.size() + 1 + pattern_.size());
    out.append(method_).append(" ").append(pattern_);
    return out;
}

Router::Router(std::vector<RouteSpec> routes) : routes_(std::move(routes)) {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        for (std::size_t j = i + 1; j < routes_.size(); ++j) {
            // Only equal texts count as duplicates: "/a/{}" and "/a/{n}" pass as two routes, and
            // the one registered first is tried first.
            if (routes_[i].route != routes_[j].route) continue;
            // Two handlers for one route is a build mistake no request can mend.
            common::log_error("cloud: route registered twice: " + routes_[i].route.name());
            std::abort();
        }
    }
}

Router::Match Router::match(std::string_view method, std::string_view full_path) const {
    Match result;
    if (!full_path.starts_with(kApiPrefix)) return result;
    const std::string_view path = full_path.substr(kApiPrefix.size());
    if (!path.starts_with('/')) return result;
    std::vector<common::Uuid> ids;
    std::vector<std::int32_t> numbers;
    std::vector<std::string> texts;
    for (const auto& spec : routes_) {
        if (!fits(spec.route.pattern(), path, ids, numbers, texts)) continue;
        result.path_known = true;
        // The search goes on because the same pattern may be registered under another method. If
        // none fits, path_known with a null spec tells a wrong method from an unknown path.
        if (spec.route.method() != method) continue;
        // Points into routes_, so a match must not outlive the router.
        result.spec = &spec;
        result.ids = std::move(ids);
        result.numbers = std::move(numbers);
        result.texts = std::move(texts);
        return result;
    }
    return result;
}

std::span<const RouteFamily> route_families() {
    // Built on the first call and kept until exit, so the returned span stays valid.
    static const std::vector<RouteFamily> families = [] {
        std::vector<RouteFamily> out;
#define CLOUD_ROUTE_FAMILY(name) out.push_back(routes::name##_family())
#include "cloud/routes/families.hpp"
#undef CLOUD_ROUTE_FAMILY
        return out;
    }();
    return families;
}

}  // namespace corvane::cloud
