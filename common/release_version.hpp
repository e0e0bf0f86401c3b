// Release numbers as the update service and the program's updater compare them: dotted
// numbers, "0.1.0" < "0.2.0" < "0.10.0", a leading "v" allowed, missing parts counting as
// zero ("0.2" == "0.2.0"), at most four parts.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::common {

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`; none when either is
// not a release number (a pre-release suffix included).
std::optional<int> compare_release_versions(std::string_view a, std::string_view b);

}  // namespace corvane::common
