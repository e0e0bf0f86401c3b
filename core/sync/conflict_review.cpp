// The review of stored conflicts: each side opened and summarised, the fields that differ
// (sensitive values hidden, long ones shortened) and, while the conflict is still the one
// the user saw, the differing fields in full.
#include "core/sync/conflict_review.hpp"

#include "common/json/record.hpp"

#include <algorithm>
#include <utility>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/sync_support.hpp"
#include "storage/sync_records.hpp"
#include "vault/item_type.hpp"

namespace corvane::core::sync {
namespace {

// Builds two views of stored conflicts: a masked review of the whole list, and the differing
// fields of one conflict unmasked. Both start from the list SyncManager returns, read the item's
// current row from the database, open the two sides through the session and compare them in
// field_diffs, whose reveal flag decides the masking. The review comes first: the detection time
// and local update time in its result are handed back to the reveal call, which refuses when they
// no longer match. The JSON records at the end fix the names under which the review's structs are
// written.
constexpr std::size_t kPreviewChars = 80;

// A sealed side opened and read as the conflict's item; none on any failure. The
// plaintext wipes itself once read.
std::optional<vault::VaultItem> decode_side(const session::SessionHandle& session,
                                            const std::optional<std::vector<std::uint8_t>>& key,
                                            std::span<const std::uint8_t> data,
                                            const std::optional<common::Uuid>& item_id) {
    // An id that did not parse leaves nothing to check the payload against, so the side counts as
    // unreadable.
    if (!item_id) return std::nullopt;
    auto plaintext = session.decrypt_item_payload(key_span(key), data);
    if (!plaintext) return std::nullopt;
    auto item = vault::deserialize(plaintext->span());
    // Opening is not enough: the id inside the plaintext has to be the conflict's own, otherwise
    // another item's payload could be shown as a side of this one.
    if (!item || item->id != *item_id) return std::nullopt;
    return std::move(*item);
}

// The one text form of times the review shows and later compares.
std::string shown_time(common::Timestamp t) { return storage::sync_time_text(t); }

// A null item means the content did not open. Name and type then stay as ConflictVersion
// initialises them, while the time, flags and folder, which come from outside the sealed payload,
// are still filled in.
ConflictVersion version_summary(const vault::VaultItem* item, std::optional<std::string> updated_at,
                                bool deleted, bool favorite, std::optional<std::string> folder_id) {
    ConflictVersion out;
    if (item != nullptr) {
        out.name = item->name;
        out.item_type = std::string(vault::json_name(item->item_type));
    }
    out.updated_at = std::move(updated_at);
    out.deleted = deleted;
    out.favorite = favorite;
    out.folder_id = std::move(folder_id);
    return out;
}

bool same_tags(const vault::VaultItem& a, const vault::VaultItem& b) { return a.tags == b.tags; }

// Folds a bad id, a database failure and a missing row into none, which suits the review, where
// one bad entry must not end the whole list. The reveal reads the row itself because it has to
// tell a failure from a vanished row.
std::optional<storage::VaultItemRecord> local_row(session::SessionHandle& session,
                                                  const std::optional<common::Uuid>& id) {
    if (!id) return std::nullopt;
    auto row = session.with_db([&](storage::Database& db) { return db.get_item(*id); });
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

// False for a deletion, which has no content to show, and for incomplete metadata. Callers use it
// both to decide whether to open the remote side and to tell a failed opening from one that was
// not attempted.
bool remote_expected_readable(const ConflictInfo& c) {
    return c.remote_metadata_complete && !c.remote_deleted;
}

}  // namespace

// Counts code points while pos moves in bytes, so the cut falls between characters and not inside
// one. 80 two-byte letters (160 bytes) come back whole; with an 81st letter the first 80 are kept
// and "..." is added.
common::SecretString truncate_preview(std::string_view text) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < text.size() && chars < kPreviewChars) {
        common::next_code_point(text, pos);
        ++chars;
    }
    // Tests the byte position and not the count, because a text of exactly 80 characters also
    // leaves the loop with chars at 80 and must not get the dots.
    if (pos >= text.size()) return common::SecretString(text);
    common::SecretString shown(text.substr(0, pos));
    shown.append("...");
    return shown;
}

// Flattens the sections into one map so that the two sides pair up by id, whatever order their
// fields stand in. A field moved to another section gets a new key and so appears as one
// local-only and one remote-only difference.
std::map<std::string, ComparableField> comparable_fields(
    const std::vector<vault::Section>& sections) {
    std::map<std::string, ComparableField> out;
    for (const vault::Section& section : sections) {
        for (const vault::Field& field : section.fields) {
            const std::string_view kind = vault::json_name(field.field_type);
            // Password and Totp fields are sensitive by type, even with their hidden flag off.
            ComparableField comparable{
                .label = field.label,
                .kind = kind.empty() ? std::string("unknown") : std::string(kind),
                .value = field.value,
                .sensitive = field.hidden || field.field_type == vault::FieldType::Password ||
                             field.field_type == vault::FieldType::Totp,
            };
            // Should a key occur twice in an item, the later field replaces the earlier one.
            out.insert_or_assign(section.id + ":" + field.id, std::move(comparable));
        }
    }
    return out;
}

// A null side is treated as an item without fields, so what the other side has is listed as
// present there only.
std::vector<ConflictFieldDiff> field_diffs(const vault::VaultItem* local,
                                           const vault::VaultItem* remote, bool reveal) {
    const auto local_fields = local != nullptr ? comparable_fields(local->sections)
                                               : std::map<std::string, ComparableField>{};
    const auto remote_fields = remote != nullptr ? comparable_fields(remote->sections)
                                                 : std::map<std::string, ComparableField>{};
    std::vector<std::string> keys;
    for (const auto& [key, field] : local_fields) keys.push_back(key);
    for (const auto& [key, field] : remote_fields) {
        if (!local_fields.contains(key)) keys.push_back(key);
    }
    // Each map is sorted but their concatenation is not: local a, c followed by remote b gives a,
    // c, b. Sorting makes the order depend on the keys alone, not on which side holds them.
    std::sort(keys.begin(), keys.end());

    // The order of the tests matters: reveal overrides both the withholding of sensitive values
    // and the shortening.
    auto shown = [reveal](const ComparableField& field) -> std::optional<common::SecretString> {
        if (reveal) return field.value;
        if (field.sensitive) return std::nullopt;
        return truncate_preview(field.value.view());
    };
    std::vector<ConflictFieldDiff> out;
    for (const std::string& key : keys) {
        const auto l = local_fields.find(key);
        const auto r = remote_fields.find(key);
        const ComparableField* lf = l != local_fields.end() ? &l->second : nullptr;
        const ComparableField* rf = r != remote_fields.end() ? &r->second : nullptr;
        // Equal values are not enough to skip a field: a new label, kind or sensitivity with the
        // same value is still a difference.
        if (lf != nullptr && rf != nullptr && lf->sensitive == rf->sensitive &&
            lf->label == rf->label && lf->kind == rf->kind && lf->value == rf->value) {
            continue;
        }
        // The key came from at least one of the maps, so lf is set whenever rf is not. The remote
        // label and kind win when both exist: local "PIN" against remote "Code" is listed as
        // "Code".
        const ComparableField& named = rf != nullptr ? *rf : *lf;
        ConflictFieldDiff diff;
        diff.label = named.label;
        diff.field_type = named.kind;
        diff.sensitive = (lf != nullptr && lf->sensitive) || (rf != nullptr && rf->sensitive);
        if (lf != nullptr) diff.local_value = shown(*lf);
        if (rf != nullptr) diff.remote_value = shown(*rf);
        // An empty value can mean withheld or absent; only these two flags tell which.
        diff.local_present = lf != nullptr;
        diff.remote_present = rf != nullptr;
        out.push_back(std::move(diff));
    }
    return out;
}

// Fails only when the list itself cannot be read. A side that cannot be read is reported in its
// own entry, so each conflict in the list gets one entry, in the same order.
CoreResult<std::vector<ConflictReview>> review_conflicts(SyncManager& sync,
                                                         session::SessionHandle& session) {
    auto conflicts = sync.list_conflicts();
    if (!conflicts) return std::unexpected(std::move(conflicts.error()));
    std::vector<ConflictReview> out;
    out.reserve(conflicts->size());
    for (const ConflictInfo& c : *conflicts) {
        std::optional<common::Uuid> id;
        if (auto parsed = common::Uuid::parse(c.item_id)) id = *parsed;
        const auto row = local_row(session, id);
        std::optional<vault::VaultItem> local_item;
        if (row) local_item = decode_side(session, row->enc_item_key, row->data, id);
        std::optional<vault::VaultItem> remote_item;
        if (remote_expected_readable(c)) {
            remote_item = decode_side(session, c.remote_enc_item_key, c.remote_data, id);
        }
        // These point into the optionals above and hold for this pass of the loop only.
        const vault::VaultItem* local_ptr = local_item ? &*local_item : nullptr;
        const vault::VaultItem* remote_ptr = remote_item ? &*remote_item : nullptr;

        ConflictReview& dto = out.emplace_back();
        dto.item_id = c.item_id;
        dto.detected_at = c.detected_at;
        dto.remote_metadata_complete = c.remote_metadata_complete;
        // A deletion has no content to open, so complete metadata is enough for it; any other
        // remote version must also have opened.
        dto.remote_content_verified =
            c.remote_metadata_complete && (c.remote_deleted || remote_item.has_value());
        // Asks only for a known remote revision, not for readable content: a remote copy that does
        // not open can still be answered by keeping the local one.
        dto.local_resolution_ready = c.remote_revision.has_value();
        if (row) {
            dto.local = version_summary(
                local_ptr, shown_time(row->updated_at), row->deleted, row->favorite,
                row->folder_id ? std::optional<std::string>(row->folder_id->to_string())
                               : std::nullopt);
        }
        // Filled from the metadata even if the content did not open; remote_ptr is then null and
        // the summary lacks name and type.
        if (c.remote_metadata_complete) {
            dto.remote = version_summary(remote_ptr, c.remote_updated_at, c.remote_deleted,
                                         c.remote_favorite, c.remote_folder_id);
        }
        // Against a remote deletion, any local notes or tags count as changed, since the remote
        // side has none. If a side is missing for another reason, nothing can be compared and both
        // flags keep their initial values.
        if (local_item && remote_item) {
            dto.notes_changed = local_item->notes != remote_item->notes;
            dto.tags_changed = !same_tags(*local_item, *remote_item);
        } else if (local_item && c.remote_deleted) {
            dto.notes_changed = !local_item->notes.view().empty();
            dto.tags_changed = !local_item->tags.empty();
        }
        // Set when there is no local row, when a live local row does not open, or when a remote
        // version that should open does not. A deleted local row that does not open is no error,
        // and incomplete remote metadata is reported by its own flag.
        dto.preview_error =
            !row || (!row->deleted && !local_item) || (remote_expected_readable(c) && !remote_item);
        // An unopened side goes in as null, so the other side's fields all appear one-sided.
        // preview_error and remote_metadata_complete tell this apart from fields that are really
        // gone.
        dto.field_changes = field_diffs(local_ptr, remote_ptr, false);
    }
    return out;
}

// A refusal is returned as a value, for a state that has moved on or cannot be verified; the error
// channel is kept for failed reads and an id that is not a UUID.
CoreResult<RevealedFields> reveal_conflict_fields(
    SyncManager& sync, session::SessionHandle& session, std::string_view item_id,
    std::string_view expected_detected_at,
    const std::optional<std::string>& expected_local_updated_at) {
    auto conflicts = sync.list_conflicts();
    if (!conflicts) return std::unexpected(std::move(conflicts.error()));
    // The detection time as get_conflicts showed it; the same instant written in
    // another form still matches, as it does for the resolution.
    const ConflictInfo* found = nullptr;
    for (const ConflictInfo& c : *conflicts) {
        // The id alone would also match a newer conflict of the same item, whose fields the user
        // has not been shown.
        if (c.item_id == item_id && storage::same_sync_time(expected_detected_at, c.detected_at)) {
            found = &c;
            break;
        }
    }
    if (found == nullptr) return RevealRefusal::ConflictChanged;
    auto id = common::Uuid::parse(item_id);
    if (!id) return std::unexpected(CoreError::invalid_argument(id.error()));
    // The row is read once and both the time check and the opening below use that copy, so an edit
    // made in between cannot put unseen content into the answer.
    auto row = session.with_db([&](storage::Database& db) { return db.get_item(*id); });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return RevealRefusal::LocalChanged;
    if (expected_local_updated_at) {
        // Compared in the form get_conflicts showed; the same instant written in
        // another form still matches.
        if (!storage::same_sync_time(*expected_local_updated_at, shown_time((*row)->updated_at))) {
            return RevealRefusal::LocalChanged;
        }
    }
    const std::optional<common::Uuid> item = *id;
    auto local_item = decode_side(session, (*row)->enc_item_key, (*row)->data, item);
    std::optional<vault::VaultItem> remote_item;
    if (remote_expected_readable(*found)) {
        remote_item = decode_side(session, found->remote_enc_item_key, found->remote_data, item);
    }
    // Stricter than the review, which shows what it can: with an unread remote side passed as
    // null, every local field would look removed. Only a remote deletion may go on without a
    // remote item.
    if (!local_item || (!found->remote_deleted && !remote_item)) return RevealRefusal::Unverifiable;
    return field_diffs(&*local_item, remote_item ? &*remote_item : nullptr, true);
}

// The JSON keys are strings separate from the member names, so renaming a member leaves the output
// unchanged, while editing a key changes what readers of the JSON see.
constexpr auto json_record(std::type_identity<ConflictVersion>) {
    namespace j = common::json;
    return j::record<ConflictVersion>("ConflictVersion",
                                      j::required("name", &ConflictVersion::name),
                                      j::required("item_type", &ConflictVersion::item_type),
                                      j::required("updated_at", &ConflictVersion::updated_at),
                                      j::required("deleted", &ConflictVersion::deleted),
                                      j::required("favorite", &ConflictVersion::favorite),
                                      j::required("folder_id", &ConflictVersion::folder_id));
}

constexpr auto json_record(std::type_identity<ConflictFieldDiff>) {
    namespace j = common::json;
    return j::record<ConflictFieldDiff>(
        "ConflictFieldDiff", j::required("label", &ConflictFieldDiff::label),
        j::required("field_type", &ConflictFieldDiff::field_type),
        j::required("sensitive", &ConflictFieldDiff::sensitive),
        j::required("local_value", &ConflictFieldDiff::local_value),
        j::required("remote_value", &ConflictFieldDiff::remote_value),
        j::required("local_present", &ConflictFieldDiff::local_present),
        j::required("remote_present", &ConflictFieldDiff::remote_present));
}

// The record is named "Conflict", unlike the struct. It nests the two structs above, so a change
// to their records changes this output too.
constexpr auto json_record(std::type_identity<ConflictReview>) {
    namespace j = common::json;
    return j::record<ConflictReview>(
        "Conflict", j::required("item_id", &ConflictReview::item_id),
        j::required("detected_at", &ConflictReview::detected_at),
        j::required("remote_metadata_complete", &ConflictReview::remote_metadata_complete),
        j::required("remote_content_verified", &ConflictReview::remote_content_verified),
        j::required("local_resolution_ready", &ConflictReview::local_resolution_ready),
        j::required("local", &ConflictReview::local),
        j::required("remote", &ConflictReview::remote),
        j::required("field_changes", &ConflictReview::field_changes),
        j::required("notes_changed", &ConflictReview::notes_changed),
        j::required("tags_changed", &ConflictReview::tags_changed),
        j::required("preview_error", &ConflictReview::preview_error));
}

}  // namespace corvane::core::sync

CORVANE_JSON_DEFINE_CODEC(corvane::core::sync::ConflictVersion);
CORVANE_JSON_DEFINE_CODEC(corvane::core::sync::ConflictFieldDiff);
CORVANE_JSON_DEFINE_CODEC(corvane::core::sync::ConflictReview);
