// The review of stored conflicts, as the interface shows them: both sides summarised with
// their differing fields (sensitive values hidden), and the differing fields in full while
// the conflict is still the one the user saw.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "core/core_error.hpp"
#include "vault/item.hpp"

namespace corvane::core::session {
class SessionHandle;
}

namespace corvane::core::sync {

class SyncManager;

struct ConflictVersion {
    std::optional<common::SecretString> name;
    std::optional<std::string> item_type;
    std::optional<std::string> updated_at;
    bool deleted = false;
    bool favorite = false;
    std::optional<std::string> folder_id;
};

struct ConflictFieldDiff {
    std::string label;
    std::string field_type;
    bool sensitive = false;
    std::optional<common::SecretString> local_value;
    std::optional<common::SecretString> remote_value;
    bool local_present = false;
    bool remote_present = false;
};

struct ConflictReview {
    std::string item_id;
    std::string detected_at;
    bool remote_metadata_complete = false;
    bool remote_content_verified = false;
    bool local_resolution_ready = false;
    std::optional<ConflictVersion> local;
    std::optional<ConflictVersion> remote;
    std::vector<ConflictFieldDiff> field_changes;
    bool notes_changed = false;
    bool tags_changed = false;
    bool preview_error = false;
};

// One field flattened for the comparison.
struct ComparableField {
    std::string label;
    std::string kind;  // the JSON name of the field kind
    common::SecretString value;
    bool sensitive = false;  // hidden, or a password or one-time-code field
};

// Keyed by "<section id>:<field id>"; a later field with the same key replaces an
// earlier one.
std::map<std::string, ComparableField> comparable_fields(
    const std::vector<vault::Section>& sections);
std::vector<ConflictFieldDiff> field_diffs(const vault::VaultItem* local,
                                           const vault::VaultItem* remote, bool reveal);
// The first 80 characters, then "..." when there were more.
common::SecretString truncate_preview(std::string_view text);

// Every stored conflict with its two sides opened where they open; a side that does not
// open is summarised without its name and marks the preview failed. Fails only when the
// conflicts cannot be listed (a locked vault too).
CoreResult<std::vector<ConflictReview>> review_conflicts(SyncManager& sync,
                                                         session::SessionHandle& session);

// Why the fields were not revealed: the conflict or the local item is no longer the one
// the user saw, or a side that should open does not.
enum class RevealRefusal { ConflictChanged, LocalChanged, Unverifiable };
using RevealedFields = std::variant<std::vector<ConflictFieldDiff>, RevealRefusal>;

// The differing fields in full, when the conflict detected at `expected_detected_at` (and,
// when given, the local row changed at `expected_local_updated_at`) is still stored; the
// same instants written in another form match. An id that does not parse is
// invalid_argument.
CoreResult<RevealedFields> reveal_conflict_fields(
    SyncManager& sync, session::SessionHandle& session, std::string_view item_id,
    std::string_view expected_detected_at,
    const std::optional<std::string>& expected_local_updated_at);

}  // namespace corvane::core::sync

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::sync::ConflictVersion);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::sync::ConflictFieldDiff);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::sync::ConflictReview);
