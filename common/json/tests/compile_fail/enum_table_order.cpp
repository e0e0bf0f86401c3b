// Names listed out of declaration order fail the build.
#include <array>

#include "common/json/json.hpp"

namespace j = corvane::common::json;

enum class Status { Idle, Syncing, NotConfigured };
#ifndef CORVANE_COMPILE_FAIL_CONTROL
// Index 1 belongs to Syncing but holds the name of NotConfigured, and index 2 the reverse. The
// count of three is right, so only the order can fail the build.
constexpr std::array<std::string_view, 3> kStatusNames = {"idle", "not_configured", "syncing"};
#else
constexpr std::array<std::string_view, 3> kStatusNames = {"idle", "syncing", "not_configured"};
#endif
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<Status>) {
    return kStatusNames;
}

int main() { return j::write(Status::Idle).empty() ? 1 : 0; }
