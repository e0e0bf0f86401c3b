/*
 * Turns emergency-access results into plain records of text, numbers and flags, and describes
 * those records to the JSON layer. Data goes one way: a protocol message or an opened vault enters
 * one of the answer functions, small helpers render ids, times and bytes as strings, and the
 * json_record tables say under which key each member is written. No state is kept, and values are
 * neither checked nor decrypted on the way. A new member has to be added to its struct, to the
 * function that fills it and to its table, or it does not reach the output.
 */
#include "core/emergency/answers.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

#include <span>
#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"

namespace corvane::core::emergency {
namespace {

namespace sp = sync_protocol;

// Taking a span lets byte vectors and fixed-size key arrays share one helper; the bytes are only
// read during the call.
std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

// The argument type picks the overload: ids go through this one, times through the next. An absent
// value stays nullopt, so the interface can tell "not set" from a real string.
std::optional<std::string> optional_text(const std::optional<common::Uuid>& id) {
    if (!id) return std::nullopt;
    return id->to_string();
}

// Same rule for times: an unset time stays unset and is not rendered as some default date.
std::optional<std::string> optional_text(const std::optional<common::Timestamp>& at) {
    if (!at) return std::nullopt;
    return common::format_rfc3339_offset(*at);
}

}  // namespace

// Works for grants in either direction, since both lists return the same message type. Status,
// permission and wait are copied without comparing them to the terms an invitation accepts, so a
// grant listed with a wait of 1 hour still shows as 1. The optional members stay empty when the
// service sent none, for example before anyone accepted.
EmergencyContactDto contact_answer(const sp::EmergencyContactInfo& info) {
    return EmergencyContactDto{
        .id = info.id.to_string(),
        .grantor_user_id = info.grantor_user_id.to_string(),
        .grantor_email = info.grantor_email,
        .grantee_user_id = optional_text(info.grantee_user_id),
        .grantee_email = info.grantee_email,
        .status = info.status,
        .wait_hours = info.wait_hours,
        .permission = info.permission,
        .created_at = common::format_rfc3339_offset(info.created_at),
        .accepted_at = optional_text(info.accepted_at),
        .is_stale = info.is_stale,
        .active_request_id = optional_text(info.active_request_id),
        .active_request_status = info.active_request_status,
        .active_request_auto_approve_at = optional_text(info.active_request_auto_approve_at),
    };
}

// The address comes from the caller because InvitedGrantee holds only the id and the fingerprint.
// It is taken by value and moved, so a caller that is done with its string can hand it over
// without a copy. Each fingerprint byte becomes two lower-case hex digits, so 0xAB gives "ab".
InviteResultDto invite_answer(const InvitedGrantee& invited, std::string grantee_email) {
    return InviteResultDto{.grantee_user_id = invited.user_id.to_string(),
                           .grantee_email = std::move(grantee_email),
                           .grantee_fingerprint_hex = common::hex_encode(invited.fingerprint)};
}

// Re-encodes the vault without opening it: keys, item data and folder names remain the bytes the
// service sent, only written as text. The two lists start empty and are filled below, one row per
// entry and in the order received.
EmergencyVaultDto vault_answer(const sp::EmergencyVaultResponse& vault) {
    EmergencyVaultDto out{
        .enc_vault_key_for_grantee_b64 = b64(vault.enc_vault_key_for_grantee),
        .ephemeral_x25519_pk_b64 = vault.ephemeral_x25519_pk
                                       ? std::optional(b64(*vault.ephemeral_x25519_pk))
                                       : std::nullopt,
        .folders = {},
        .grantor_signature_b64 = b64(vault.grantor_signature),
        .grantor_user_id = vault.grantor_user_id.to_string(),
        .items = {},
    };
    out.items.reserve(vault.items.size());
    // Deleted items are kept and carry their flag, so the row count equals the count received. An
    // item without its own key gets a null key rather than an encoded empty one.
    for (const sp::EncryptedItem& item : vault.items) {
        out.items.push_back(EmergencyItemRow{
            .data_b64 = b64(item.data),
            .deleted = item.deleted,
            .enc_item_key_b64 =
                item.enc_item_key ? std::optional(b64(*item.enc_item_key)) : std::nullopt,
            .favorite = item.favorite,
            .folder_id = optional_text(item.folder_id),
            .id = item.id.to_string(),
            .revision = item.revision,
            .updated_at = common::format_rfc3339_offset(item.updated_at),
        });
    }
    out.folders.reserve(vault.folders.size());
    // A folder without a parent gets a null parent_id. Parents are not looked up, so a row may
    // name a folder that is not in this list.
    for (const sp::EncryptedFolder& folder : vault.folders) {
        out.folders.push_back(EmergencyFolderRow{
            .id = folder.id.to_string(),
            .name_b64 = b64(folder.name),
            .parent_id = optional_text(folder.parent_id),
            .revision = folder.revision,
            .updated_at = common::format_rfc3339_offset(folder.updated_at),
        });
    }
    return out;
}

// Takes the opened vault by value so that the decrypted items can be moved into the answer instead
// of leaving a second plaintext copy. Both flags are written as true without consulting anything
// in opened; they state what the caller must already have established. The counts are copied too,
// not worked out from the items.
UnlockedVaultDto unlocked_answer(OpenedVault opened) {
    return UnlockedVaultDto{
        .ephemeral_x25519_pk_b64 = b64(opened.ephemeral_pk),
        .grantor_ed25519_pk_available = true,
        .grantor_ed25519_pk_b64 = b64(opened.grantor_ed25519_pk),
        .grantor_user_id = opened.grantor_user_id.to_string(),
        .items = std::move(opened.items),
        .signature_b64 = b64(opened.signature),
        .signature_verified = true,
        .skipped = opened.skipped,
        .total = opened.total,
    };
}

// Pairs each JSON key with a member pointer. The key is a separate string, so renaming a C++
// member leaves the output unchanged, while editing the string changes what the interface reads.
// Keys are written in the order listed. Optional entries match the std::optional members and
// appear as null when empty; the key itself is not dropped.
constexpr auto json_record(std::type_identity<EmergencyContactDto>) {
    namespace j = common::json;
    using R = EmergencyContactDto;
    return j::record<R>(
        "EmergencyContactDto", j::required("id", &R::id),
        j::required("grantor_user_id", &R::grantor_user_id),
        j::optional("grantor_email", &R::grantor_email),
        j::optional("grantee_user_id", &R::grantee_user_id),
        j::required("grantee_email", &R::grantee_email), j::required("status", &R::status),
        j::required("wait_hours", &R::wait_hours), j::required("permission", &R::permission),
        j::required("created_at", &R::created_at), j::optional("accepted_at", &R::accepted_at),
        j::required("is_stale", &R::is_stale),
        j::optional("active_request_id", &R::active_request_id),
        j::optional("active_request_status", &R::active_request_status),
        j::optional("active_request_auto_approve_at", &R::active_request_auto_approve_at));
}

constexpr auto json_record(std::type_identity<InviteResultDto>) {
    namespace j = common::json;
    using R = InviteResultDto;
    return j::record<R>("InviteResultDto", j::required("grantee_user_id", &R::grantee_user_id),
                        j::required("grantee_email", &R::grantee_email),
                        j::required("grantee_fingerprint_hex", &R::grantee_fingerprint_hex));
}

// Keys stand in byte order here and in the folder and vault tables; insert a new one at its sorted
// place, not at the end.
constexpr auto json_record(std::type_identity<EmergencyItemRow>) {
    namespace j = common::json;
    using R = EmergencyItemRow;
    return j::record<R>(
        "EmergencyItemRow", j::required("data_b64", &R::data_b64),
        j::required("deleted", &R::deleted), j::optional("enc_item_key_b64", &R::enc_item_key_b64),
        j::required("favorite", &R::favorite), j::optional("folder_id", &R::folder_id),
        j::required("id", &R::id), j::required("revision", &R::revision),
        j::required("updated_at", &R::updated_at));
}

constexpr auto json_record(std::type_identity<EmergencyFolderRow>) {
    namespace j = common::json;
    using R = EmergencyFolderRow;
    return j::record<R>(
        "EmergencyFolderRow", j::required("id", &R::id), j::required("name_b64", &R::name_b64),
        j::optional("parent_id", &R::parent_id), j::required("revision", &R::revision),
        j::required("updated_at", &R::updated_at));
}

constexpr auto json_record(std::type_identity<EmergencyVaultDto>) {
    namespace j = common::json;
    using R = EmergencyVaultDto;
    return j::record<R>(
        "EmergencyVaultDto",
        j::required("enc_vault_key_for_grantee_b64", &R::enc_vault_key_for_grantee_b64),
        j::optional("ephemeral_x25519_pk_b64", &R::ephemeral_x25519_pk_b64),
        j::required("folders", &R::folders),
        j::required("grantor_signature_b64", &R::grantor_signature_b64),
        j::required("grantor_user_id", &R::grantor_user_id), j::required("items", &R::items));
}

constexpr auto json_record(std::type_identity<UnlockedVaultDto>) {
    namespace j = common::json;
    using R = UnlockedVaultDto;
    return j::record<R>(
        "UnlockedVaultDto", j::required("ephemeral_x25519_pk_b64", &R::ephemeral_x25519_pk_b64),
        j::required("grantor_ed25519_pk_available", &R::grantor_ed25519_pk_available),
        j::required("grantor_ed25519_pk_b64", &R::grantor_ed25519_pk_b64),
        j::required("grantor_user_id", &R::grantor_user_id), j::required("items", &R::items),
        j::required("signature_b64", &R::signature_b64),
        j::required("signature_verified", &R::signature_verified),
        j::required("skipped", &R::skipped), j::required("total", &R::total));
}

}  // namespace corvane::core::emergency

// At global scope, hence the full names. Each definition pairs with a codec declaration at the end
// of the header; UnlockedVaultDto is declared there with the secret variant because it carries
// plaintext.
CORVANE_JSON_DEFINE_CODEC(corvane::core::emergency::EmergencyContactDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::emergency::InviteResultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::emergency::EmergencyItemRow);
CORVANE_JSON_DEFINE_CODEC(corvane::core::emergency::EmergencyFolderRow);
CORVANE_JSON_DEFINE_CODEC(corvane::core::emergency::EmergencyVaultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::core::emergency::UnlockedVaultDto);
