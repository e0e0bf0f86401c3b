// The wire messages the service reads and writes, in the client's member order.
// These records are the service's own copies until the shared records of the
// wire-protocol library take their place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud::msg {

using Bytes = std::vector<std::uint8_t>;
namespace j = common::json;

// Defines the JSON bodies of sign-in, sync and account calls as plain structs, each with a
// json_record overload beside it that ties wire names to members. The JSON code can find a record
// from the type alone, and a struct nested in another, such as KdfParamsDto or EncryptedItem, is
// described once and reused. Items travel inside ItemChange on a push, alone on a pull and in
// pairs in a SyncConflict. A new member needs a line in its record too, placed where the client
// has it, or the record does not know of it.
struct KdfParamsDto {
    std::string algorithm;
    std::uint32_t memory_kb = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
};
// The std::type_identity argument holds no data; it only selects the overload. Argument-dependent
// lookup searches the namespace of the type inside it, so each overload must stay in the same
// namespace as its struct. The quoted names are the wire format: a C++ member can be renamed
// freely, the text beside it cannot.
constexpr auto json_record(std::type_identity<KdfParamsDto>) {
    return j::record<KdfParamsDto>("KdfParamsDto",
                                   j::required("algorithm", &KdfParamsDto::algorithm),
                                   j::required("memory_kb", &KdfParamsDto::memory_kb),
                                   j::required("iterations", &KdfParamsDto::iterations),
                                   j::required("parallelism", &KdfParamsDto::parallelism));
}

// Everything here is required, so an account cannot be described without its keys. The `enc_`
// members come back under the same names in LoginResponse.
struct RegisterRequest {
    std::string email;
    // A different wire name from `auth_hash` in LoginRequest, so the two requests cannot share a
    // record.
    std::string auth_hash_doubled;
    Bytes enc_symmetric_key;
    KdfParamsDto kdf_params;
    Bytes enc_vault_key;
    Bytes enc_share_ed25519_sk;
    Bytes enc_share_x25519_sk;
    Bytes share_ed25519_pk;
    Bytes share_x25519_pk;
    Bytes share_pubkey_fingerprint;
};
constexpr auto json_record(std::type_identity<RegisterRequest>) {
    using T = RegisterRequest;
    // kdf_params becomes an object of its own through the KdfParamsDto overload above, which
    // therefore fixes its names here as well.
    return j::record<T>("RegisterRequest", j::required("email", &T::email),
                        j::required("auth_hash_doubled", &T::auth_hash_doubled),
                        j::required("enc_symmetric_key", &T::enc_symmetric_key),
                        j::required("kdf_params", &T::kdf_params),
                        j::required("enc_vault_key", &T::enc_vault_key),
                        j::required("enc_share_ed25519_sk", &T::enc_share_ed25519_sk),
                        j::required("enc_share_x25519_sk", &T::enc_share_x25519_sk),
                        j::required("share_ed25519_pk", &T::share_ed25519_pk),
                        j::required("share_x25519_pk", &T::share_x25519_pk),
                        j::required("share_pubkey_fingerprint", &T::share_pubkey_fingerprint));
}

struct LoginRequest {
    std::string email;
    std::string auth_hash;
    // std::optional keeps a device that gave no name apart from one that gave an empty name.
    std::optional<std::string> device_name;
    std::optional<std::string> device_type;
};
constexpr auto json_record(std::type_identity<LoginRequest>) {
    using T = LoginRequest;
    return j::record<T>(
        "LoginRequest", j::required("email", &T::email), j::required("auth_hash", &T::auth_hash),
        j::optional("device_name", &T::device_name), j::optional("device_type", &T::device_type));
}

// The full answer to a sign-in: tokens together with the key material. The share key fingerprint
// sent at registration is not among its members.
struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    Bytes enc_symmetric_key;
    KdfParamsDto kdf_params;
    common::Uuid device_id;
    // 32 bits wide, unlike the revisions of items and folders, which are 64.
    std::int32_t key_generation = 0;
    Bytes enc_vault_key;
    Bytes enc_share_ed25519_sk;
    Bytes enc_share_x25519_sk;
    Bytes share_ed25519_pk;
    Bytes share_x25519_pk;
    // These two flags are optional on the wire but plain bools here, so the struct cannot tell
    // "absent" from "false"; false is the starting value.
    bool totp_enabled = false;
    bool email_verified = false;
};
constexpr auto json_record(std::type_identity<LoginResponse>) {
    using T = LoginResponse;
    return j::record<T>("LoginResponse", j::required("access_token", &T::access_token),
                        j::required("refresh_token", &T::refresh_token),
                        j::required("enc_symmetric_key", &T::enc_symmetric_key),
                        j::required("kdf_params", &T::kdf_params),
                        j::required("device_id", &T::device_id),
                        j::required("key_generation", &T::key_generation),
                        j::required("enc_vault_key", &T::enc_vault_key),
                        j::required("enc_share_ed25519_sk", &T::enc_share_ed25519_sk),
                        j::required("enc_share_x25519_sk", &T::enc_share_x25519_sk),
                        j::required("share_ed25519_pk", &T::share_ed25519_pk),
                        j::required("share_x25519_pk", &T::share_x25519_pk),
                        j::optional("totp_enabled", &T::totp_enabled),
                        j::optional("email_verified", &T::email_verified));
}

// Carries no access token and no keys, only the token that TwoFactorVerifyRequest has to bring
// back.
struct TwoFactorPendingResponse {
    // Starts as true, so code that builds this answer fills in the token alone. LoginResponse has
    // no such member, which lets a reader tell the two answers apart.
    bool requires_2fa = true;
    std::string pending_token;
};
constexpr auto json_record(std::type_identity<TwoFactorPendingResponse>) {
    using T = TwoFactorPendingResponse;
    return j::record<T>("TwoFactorPendingResponse", j::required("requires_2fa", &T::requires_2fa),
                        j::required("pending_token", &T::pending_token));
}

struct RefreshRequest {
    std::string refresh_token;
};
constexpr auto json_record(std::type_identity<RefreshRequest>) {
    return j::record<RefreshRequest>("RefreshRequest",
                                     j::required("refresh_token", &RefreshRequest::refresh_token));
}

// Both tokens are required, so a refresh always hands over a refresh token along with the access
// token.
struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
};
constexpr auto json_record(std::type_identity<RefreshResponse>) {
    using T = RefreshResponse;
    return j::record<T>("RefreshResponse", j::required("access_token", &T::access_token),
                        j::required("refresh_token", &T::refresh_token));
}

// Holds neither email nor auth hash: pending_token is the only link to the sign-in it completes.
// The device members are given again, as in LoginRequest.
struct TwoFactorVerifyRequest {
    std::string pending_token;
    // One member for either kind of input; nothing in the message says which kind it is.
    std::string code_or_recovery;
    std::optional<std::string> device_name;
    std::optional<std::string> device_type;
};
constexpr auto json_record(std::type_identity<TwoFactorVerifyRequest>) {
    using T = TwoFactorVerifyRequest;
    return j::record<T>("TwoFactorVerifyRequest", j::required("pending_token", &T::pending_token),
                        j::required("code_or_recovery", &T::code_or_recovery),
                        j::optional("device_name", &T::device_name),
                        j::optional("device_type", &T::device_type));
}

struct DeviceInfo {
    common::Uuid id;
    std::string name;
    std::string device_type;
    // Empty when there is no sync time to give, rather than a made-up early date.
    std::optional<common::Timestamp> last_sync;
    common::Timestamp created_at;
};
constexpr auto json_record(std::type_identity<DeviceInfo>) {
    using T = DeviceInfo;
    return j::record<T>("DeviceInfo", j::required("id", &T::id), j::required("name", &T::name),
                        j::required("device_type", &T::device_type),
                        j::optional("last_sync", &T::last_sync),
                        j::required("created_at", &T::created_at));
}

// The one form of an item for push, pull and conflict. A deleted item is still a whole record with
// id, revision and data, so a deletion can travel like any other change.
struct EncryptedItem {
    common::Uuid id;
    Bytes data;
    // An absent key and an empty byte list are different values here.
    std::optional<Bytes> enc_item_key;
    std::int64_t revision = 0;
    common::Timestamp updated_at;
    bool deleted = false;
    // Empty for an item that names no folder.
    std::optional<common::Uuid> folder_id;
    bool favorite = false;
};
constexpr auto json_record(std::type_identity<EncryptedItem>) {
    using T = EncryptedItem;
    return j::record<T>(
        "EncryptedItem", j::required("id", &T::id), j::required("data", &T::data),
        j::optional("enc_item_key", &T::enc_item_key), j::required("revision", &T::revision),
        j::required("updated_at", &T::updated_at), j::required("deleted", &T::deleted),
        j::optional("folder_id", &T::folder_id), j::required("favorite", &T::favorite));
}

struct EncryptedFolder {
    common::Uuid id;
    // Bytes, unlike the text name in DeviceInfo, so it must not be handled as a string.
    Bytes name;
    std::optional<common::Uuid> parent_id;
    std::int64_t revision = 0;
    common::Timestamp updated_at;
    bool deleted = false;
};
constexpr auto json_record(std::type_identity<EncryptedFolder>) {
    using T = EncryptedFolder;
    // `deleted` is optional here but required in EncryptedItem. The difference is part of the wire
    // format, so the two records should not be made alike for tidiness.
    return j::record<T>(
        "EncryptedFolder", j::required("id", &T::id), j::required("name", &T::name),
        j::optional("parent_id", &T::parent_id), j::required("revision", &T::revision),
        j::required("updated_at", &T::updated_at), j::optional("deleted", &T::deleted));
}

struct ItemChange {
    EncryptedItem item;
    // Kept beside the item and separate from item.revision, so that EncryptedItem keeps the same
    // form in the messages that have no base revision.
    std::int64_t base_revision = 0;
};
constexpr auto json_record(std::type_identity<ItemChange>) {
    using T = ItemChange;
    return j::record<T>("ItemChange", j::required("item", &T::item),
                        j::required("base_revision", &T::base_revision));
}

struct FolderChange {
    EncryptedFolder folder;
    std::int64_t base_revision = 0;
};
constexpr auto json_record(std::type_identity<FolderChange>) {
    using T = FolderChange;
    return j::record<T>("FolderChange", j::required("folder", &T::folder),
                        j::required("base_revision", &T::base_revision));
}

// Both lists are required: a push that changes only folders still carries `changes`, as an empty
// list.
struct SyncPushRequest {
    std::vector<ItemChange> changes;
    std::vector<FolderChange> folder_changes;
};
constexpr auto json_record(std::type_identity<SyncPushRequest>) {
    using T = SyncPushRequest;
    return j::record<T>("SyncPushRequest", j::required("changes", &T::changes),
                        j::required("folder_changes", &T::folder_changes));
}

// Holds both versions whole, so the client can compare them without another request. It has room
// for items only; there is no such record for folders.
struct SyncConflict {
    common::Uuid item_id;
    EncryptedItem server_item;
    EncryptedItem client_item;
    common::Timestamp detected_at;
};
constexpr auto json_record(std::type_identity<SyncConflict>) {
    using T = SyncConflict;
    return j::record<T>("SyncConflict", j::required("item_id", &T::item_id),
                        j::required("server_item", &T::server_item),
                        j::required("client_item", &T::client_item),
                        j::required("detected_at", &T::detected_at));
}

struct SyncPushResponse {
    // Bare ids, with no mark of whether an id belongs to an item or a folder.
    std::vector<common::Uuid> accepted;
    std::vector<SyncConflict> conflicts;
    // One number for the whole push, not one for each change.
    std::int64_t new_revision = 0;
};
constexpr auto json_record(std::type_identity<SyncPushResponse>) {
    using T = SyncPushResponse;
    return j::record<T>("SyncPushResponse", j::required("accepted", &T::accepted),
                        j::required("conflicts", &T::conflicts),
                        j::required("new_revision", &T::new_revision));
}

struct SyncPullResponse {
    std::vector<EncryptedItem> items;
    std::vector<EncryptedFolder> folders;
    std::int64_t current_revision = 0;
    // Optional on the wire, with false as the starting value, so a pull that fits in one answer
    // need not set it.
    bool has_more = false;
};
constexpr auto json_record(std::type_identity<SyncPullResponse>) {
    using T = SyncPullResponse;
    return j::record<T>("SyncPullResponse", j::required("items", &T::items),
                        j::required("folders", &T::folders),
                        j::required("current_revision", &T::current_revision),
                        j::optional("has_more", &T::has_more));
}

struct AccountInfoDto {
    std::string email;
    bool email_verified = false;
    std::int64_t item_count = 0;
    std::int64_t device_count = 0;
};
constexpr auto json_record(std::type_identity<AccountInfoDto>) {
    using T = AccountInfoDto;
    // email_verified is required here, though optional in LoginResponse.
    return j::record<T>("AccountInfoDto", j::required("email", &T::email),
                        j::required("email_verified", &T::email_verified),
                        j::required("item_count", &T::item_count),
                        j::required("device_count", &T::device_count));
}

}  // namespace corvane::cloud::msg
