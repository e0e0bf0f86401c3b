// The local password health report: weak, reused and plain-http logins and logins
// without a one-time code, with an overall score, computed from decrypted items
// without any network access. The breach counts come from the range service
// instead (core/breach); `compromised` is left for them and stays empty here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "vault/item.hpp"

namespace corvane::core::health {

// Written as "Critical", "Warning", "Info"; this report never gives "Critical".
enum class Severity : std::uint8_t { Critical, Warning, Info };

enum class HealthIssueKind : std::uint8_t { Weak, Reused, InsecureSite, Missing2fa, Compromised };

inline constexpr std::array<std::string_view, 5> kHealthIssueKindNames = {
    "weak", "reused", "insecure_site", "missing2fa", "compromised"};
constexpr std::span<const std::string_view> json_enum_names(std::type_identity<HealthIssueKind>) {
    return kHealthIssueKindNames;
}

// The name is the item's own and wipes like it.
struct HealthIssue {
    common::Uuid item_id;
    common::SecretString item_name;
    Severity severity = Severity::Warning;
    HealthIssueKind kind = HealthIssueKind::Weak;
    // Weak: the lowest strength score of the weak passwords; reused: the size of
    // the largest group; none otherwise (written as null).
    std::optional<std::uint32_t> detail;

    bool operator==(const HealthIssue&) const = default;
};

struct HealthItemRef {
    common::Uuid item_id;
    common::SecretString item_name;

    bool operator==(const HealthItemRef&) const = default;
};

// The items sharing one password: two or more, by name then id.
struct ReusedGroup {
    std::vector<HealthItemRef> items;

    bool operator==(const ReusedGroup&) const = default;
};

struct HealthReport {
    std::uint32_t score = 100;
    std::vector<HealthIssue> compromised;
    std::vector<HealthIssue> weak;
    std::vector<HealthIssue> reused;
    std::vector<ReusedGroup> reused_groups;
    std::vector<HealthIssue> insecure_sites;
    std::vector<HealthIssue> missing_2fa;

    bool operator==(const HealthReport&) const = default;
};

// Passwords scoring below this on the strength estimator are weak.
inline constexpr std::uint8_t kWeakBelowScore = 3;

// Reads only each item's type, id and name and its fields' types and values;
// non-login items are passed over. Cannot fail.
HealthReport check_local(std::span<const vault::VaultItem> items);

}  // namespace corvane::core::health

// JSON: every record with its keys in the order of its members, `detail` always
// present. Compiled in health_report.cpp.
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::health::HealthIssue);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::health::HealthItemRef);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::health::ReusedGroup);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::health::HealthReport);
