#include "desktop/commands/conflicts.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <utility>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/sync/sync_support.hpp"
#include "storage/sync_records.hpp"
#include "vault/item_type.hpp"

namespace corvane::desktop::commands {
namespace {

constexpr std::size_t kPreviewChars = 80;

using core::sync::ConflictInfo;

// A sealed side opened and read as the conflict's item; none on any failure. The
// plaintext wipes itself once read.
std::optional<vault::VaultItem> decode_side(const core::session::SessionHandle& session,
                                            const std::optional<std::vector<std::uint8_t>>& key,
                                            std::span<const std::uint8_t> data,
                                            const std::optional<common::Uuid>& item_id) {
    if (!item_id) return std::nullopt;
    auto plaintext = session.decrypt_item_payload(core::sync::key_span(key), data);
    if (!plaintext) return std::nullopt;
    auto item = vault::deserialize(plaintext->span());
    if (!item || item->id != *item_id) return std::nullopt;
    return std::move(*item);
}

// The one text form of times the review shows and later compares.
std::string shown_time(common::Timestamp t) { return storage::sync_time_text(t); }

ConflictVersionDto version_summary(const vault::VaultItem* item,
                                   std::optional<std::string> updated_at, bool deleted,
                                   bool favorite, std::optional<std::string> folder_id) {
    ConflictVersionDto out;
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

std::optional<storage::VaultItemRecord> local_row(AppState& state,
                                                  const std::optional<common::Uuid>& id) {
    if (!id) return std::nullopt;
    auto row = state.session()->with_db([&](storage::Database& db) { return db.get_item(*id); });
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

bool remote_expected_readable(const ConflictInfo& c) {
    return c.remote_metadata_complete && !c.remote_deleted;
}

}  // namespace

common::SecretString truncate_preview(std::string_view text) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < text.size() && chars < kPreviewChars) {
        common::next_code_point(text, pos);
        ++chars;
    }
    if (pos >= text.size()) return common::SecretString(text);
    common::SecretString shown(text.substr(0, pos));
    shown.append("...");
    return shown;
}

std::map<std::string, ComparableField> comparable_fields(
    const std::vector<vault::Section>& sections) {
    std::map<std::string, ComparableField> out;
    for (const vault::Section& section : sections) {
        for (const vault::Field& field : section.fields) {
            const std::string_view kind = vault::json_name(field.field_type);
            ComparableField comparable{
                .label = field.label,
                .kind = kind.empty() ? std::string("unknown") : std::string(kind),
                .value = field.value,
                .sensitive = field.hidden || field.field_type == vault::FieldType::Password ||
                             field.field_type == vault::FieldType::Totp,
            };
            out.insert_or_assign(section.id + ":" + field.id, std::move(comparable));
        }
    }
    return out;
}

std::vector<ConflictFieldDiffDto> field_diffs(const vault::VaultItem* local,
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
    std::sort(keys.begin(), keys.end());

    auto shown = [reveal](const ComparableField& field) -> std::optional<common::SecretString> {
        if (reveal) return field.value;
        if (field.sensitive) return std::nullopt;
        return truncate_preview(field.value.view());
    };
    std::vector<ConflictFieldDiffDto> out;
    for (const std::string& key : keys) {
        const auto l = local_fields.find(key);
        const auto r = remote_fields.find(key);
        const ComparableField* lf = l != local_fields.end() ? &l->second : nullptr;
        const ComparableField* rf = r != remote_fields.end() ? &r->second : nullptr;
        if (lf != nullptr && rf != nullptr && lf->sensitive == rf->sensitive &&
            lf->label == rf->label && lf->kind == rf->kind && lf->value == rf->value) {
            continue;
        }
        const ComparableField& named = rf != nullptr ? *rf : *lf;
        ConflictFieldDiffDto diff;
        diff.label = named.label;
        diff.field_type = named.kind;
        diff.sensitive = (lf != nullptr && lf->sensitive) || (rf != nullptr && rf->sensitive);
        if (lf != nullptr) diff.local_value = shown(*lf);
        if (rf != nullptr) diff.remote_value = shown(*rf);
        diff.local_present = lf != nullptr;
        diff.remote_present = rf != nullptr;
        out.push_back(std::move(diff));
    }
    return out;
}

AppResult<std::vector<ConflictDto>> get_conflicts(AppState& state) {
    auto conflicts = state.sync_manager()->list_conflicts();
    // Every listing failure, a locked vault included, is reported with its text.
    if (!conflicts) return std::unexpected(AppError::internal(conflicts.error().message()));
    const auto& session = *state.session();
    std::vector<ConflictDto> out;
    out.reserve(conflicts->size());
    for (const ConflictInfo& c : *conflicts) {
        std::optional<common::Uuid> id;
        if (auto parsed = common::Uuid::parse(c.item_id)) id = *parsed;
        const auto row = local_row(state, id);
        std::optional<vault::VaultItem> local_item;
        if (row) local_item = decode_side(session, row->enc_item_key, row->data, id);
        std::optional<vault::VaultItem> remote_item;
        if (remote_expected_readable(c)) {
            remote_item = decode_side(session, c.remote_enc_item_key, c.remote_data, id);
        }
        const vault::VaultItem* local_ptr = local_item ? &*local_item : nullptr;
        const vault::VaultItem* remote_ptr = remote_item ? &*remote_item : nullptr;

        ConflictDto& dto = out.emplace_back();
        dto.item_id = c.item_id;
        dto.detected_at = c.detected_at;
        dto.remote_metadata_complete = c.remote_metadata_complete;
        dto.remote_content_verified =
            c.remote_metadata_complete && (c.remote_deleted || remote_item.has_value());
        dto.local_resolution_ready = c.remote_revision.has_value();
        if (row) {
            dto.local = version_summary(
                local_ptr, shown_time(row->updated_at), row->deleted, row->favorite,
                row->folder_id ? std::optional<std::string>(row->folder_id->to_string())
                               : std::nullopt);
        }
        if (c.remote_metadata_complete) {
            dto.remote = version_summary(remote_ptr, c.remote_updated_at, c.remote_deleted,
                                         c.remote_favorite, c.remote_folder_id);
        }
        if (local_item && remote_item) {
            dto.notes_changed = local_item->notes != remote_item->notes;
            dto.tags_changed = !same_tags(*local_item, *remote_item);
        } else if (local_item && c.remote_deleted) {
            dto.notes_changed = !local_item->notes.view().empty();
            dto.tags_changed = !local_item->tags.empty();
        }
        dto.preview_error =
            !row || (!row->deleted && !local_item) || (remote_expected_readable(c) && !remote_item);
        dto.field_changes = field_diffs(local_ptr, remote_ptr, false);
    }
    return out;
}

AppResult<std::vector<ConflictFieldDiffDto>> reveal_conflict_fields(
    AppState& state, std::string item_id, std::string expected_detected_at,
    std::optional<std::string> expected_local_updated_at) {
    auto conflicts = state.sync_manager()->list_conflicts();
    if (!conflicts) return std::unexpected(AppError::from(conflicts.error()));
    // The detection time as get_conflicts showed it; the same instant written in
    // another form still matches, as it does for the resolution.
    const ConflictInfo* found = nullptr;
    for (const ConflictInfo& c : *conflicts) {
        if (c.item_id == item_id && storage::same_sync_time(expected_detected_at, c.detected_at)) {
            found = &c;
            break;
        }
    }
    if (found == nullptr) {
        return std::unexpected(
            AppError::sync_conflict("Conflict changed. Refresh and compare again."));
    }
    auto id = common::Uuid::parse(item_id);
    if (!id) return std::unexpected(AppError::invalid_input(id.error()));
    auto row = state.session()->with_db([&](storage::Database& db) { return db.get_item(*id); });
    if (!row) return std::unexpected(AppError::from(row.error()));
    constexpr std::string_view kLocalChanged = "Local item changed. Refresh and compare again.";
    if (!*row) return std::unexpected(AppError::sync_conflict(std::string(kLocalChanged)));
    if (expected_local_updated_at) {
        // Compared in the form get_conflicts showed; the same instant written in
        // another form still matches.
        if (!storage::same_sync_time(*expected_local_updated_at, shown_time((*row)->updated_at))) {
            return std::unexpected(AppError::sync_conflict(std::string(kLocalChanged)));
        }
    }
    const auto& session = *state.session();
    const std::optional<common::Uuid> item = *id;
    auto local_item = decode_side(session, (*row)->enc_item_key, (*row)->data, item);
    std::optional<vault::VaultItem> remote_item;
    if (remote_expected_readable(*found)) {
        remote_item = decode_side(session, found->remote_enc_item_key, found->remote_data, item);
    }
    if (!local_item || (!found->remote_deleted && !remote_item)) {
        return std::unexpected(AppError::invalid_input("A conflict copy cannot be verified."));
    }
    return field_diffs(&*local_item, remote_item ? &*remote_item : nullptr, true);
}

AppResult<void> resolve_conflict(AppState& state, std::string item_id, std::string keep,
                                 std::optional<std::string> expected_detected_at,
                                 std::optional<std::string> expected_local_updated_at) {
    std::optional<std::string_view> detected;
    if (expected_detected_at) detected = *expected_detected_at;
    std::optional<std::string_view> local_updated;
    if (expected_local_updated_at) local_updated = *expected_local_updated_at;
    auto resolved =
        state.sync_manager()->resolve_conflict_if_unchanged(item_id, keep, detected, local_updated);
    if (!resolved) return std::unexpected(AppError::from(resolved.error()));
    return {};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> conflicts_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"resolve_conflict", Sync, true,
         sync_command<&resolve_conflict, Inject<AppState>, Arg<"item_id", std::string>,
                      Arg<"keep", std::string>,
                      Arg<"expected_detected_at", std::optional<std::string>>,
                      Arg<"expected_local_updated_at", std::optional<std::string>>>},
        {"reveal_conflict_fields", Sync, true,
         sync_command<&reveal_conflict_fields, Inject<AppState>, Arg<"item_id", std::string>,
                      Arg<"expected_detected_at", std::string>,
                      Arg<"expected_local_updated_at", std::optional<std::string>>>},
        {"get_conflicts", Sync, true, sync_command<&get_conflicts, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<ConflictVersionDto>) {
    namespace j = common::json;
    return j::record<ConflictVersionDto>("ConflictVersion",
                                         j::required("name", &ConflictVersionDto::name),
                                         j::required("item_type", &ConflictVersionDto::item_type),
                                         j::required("updated_at", &ConflictVersionDto::updated_at),
                                         j::required("deleted", &ConflictVersionDto::deleted),
                                         j::required("favorite", &ConflictVersionDto::favorite),
                                         j::required("folder_id", &ConflictVersionDto::folder_id));
}

constexpr auto json_record(std::type_identity<ConflictFieldDiffDto>) {
    namespace j = common::json;
    return j::record<ConflictFieldDiffDto>(
        "ConflictFieldDiff", j::required("label", &ConflictFieldDiffDto::label),
        j::required("field_type", &ConflictFieldDiffDto::field_type),
        j::required("sensitive", &ConflictFieldDiffDto::sensitive),
        j::required("local_value", &ConflictFieldDiffDto::local_value),
        j::required("remote_value", &ConflictFieldDiffDto::remote_value),
        j::required("local_present", &ConflictFieldDiffDto::local_present),
        j::required("remote_present", &ConflictFieldDiffDto::remote_present));
}

constexpr auto json_record(std::type_identity<ConflictDto>) {
    namespace j = common::json;
    return j::record<ConflictDto>(
        "Conflict", j::required("item_id", &ConflictDto::item_id),
        j::required("detected_at", &ConflictDto::detected_at),
        j::required("remote_metadata_complete", &ConflictDto::remote_metadata_complete),
        j::required("remote_content_verified", &ConflictDto::remote_content_verified),
        j::required("local_resolution_ready", &ConflictDto::local_resolution_ready),
        j::required("local", &ConflictDto::local), j::required("remote", &ConflictDto::remote),
        j::required("field_changes", &ConflictDto::field_changes),
        j::required("notes_changed", &ConflictDto::notes_changed),
        j::required("tags_changed", &ConflictDto::tags_changed),
        j::required("preview_error", &ConflictDto::preview_error));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ConflictVersionDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ConflictFieldDiffDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::ConflictDto);
