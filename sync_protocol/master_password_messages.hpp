// Messages of a master-password change: a change session opened with the new key
// material, the account's items uploaded in batches, then a commit or an abort.
// The init and batch requests and the three answers also pass to and from the web
// interface unchanged. The member names, order and forms are the wire contract.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::sync_protocol {

// The largest batch the change command sends, whatever the service proposes.
inline constexpr std::int32_t kMaxUploadBatchLimit = 100;

// Body of POST /auth/master-password/change/init. Only the keys above the vault key
// are sealed anew; every member is required on reading.
struct MasterPasswordChangeInitRequest {
    common::SecretString old_auth_hash{};  // the proof of the current password
    std::string new_auth_hash_doubled{};   // as auth_hash_doubled at registration
    std::vector<std::uint8_t> new_enc_symmetric_key{};
    std::vector<std::uint8_t> new_enc_vault_key{};
    std::vector<std::uint8_t> new_enc_share_ed25519_sk{};
    std::vector<std::uint8_t> new_enc_share_x25519_sk{};
    KdfParamsDto new_kdf_params{};
    std::int32_t items_expected = 0;

    bool operator==(const MasterPasswordChangeInitRequest&) const = default;
};

constexpr auto json_record(std::type_identity<MasterPasswordChangeInitRequest>) {
    namespace j = common::json;
    using R = MasterPasswordChangeInitRequest;
    return j::record<R>("MasterPasswordChangeInitRequest",
                        j::required("old_auth_hash", &R::old_auth_hash),
                        j::required("new_auth_hash_doubled", &R::new_auth_hash_doubled),
                        j::required("new_enc_symmetric_key", &R::new_enc_symmetric_key),
                        j::required("new_enc_vault_key", &R::new_enc_vault_key),
                        j::required("new_enc_share_ed25519_sk", &R::new_enc_share_ed25519_sk),
                        j::required("new_enc_share_x25519_sk", &R::new_enc_share_x25519_sk),
                        j::required("new_kdf_params", &R::new_kdf_params),
                        j::required("items_expected", &R::items_expected));
}

struct MasterPasswordChangeInitResponse {
    common::Uuid session_id{};
    std::int32_t upload_batch_limit = 0;
    common::Timestamp expires_at{};

    bool operator==(const MasterPasswordChangeInitResponse&) const = default;
};

constexpr auto json_record(std::type_identity<MasterPasswordChangeInitResponse>) {
    namespace j = common::json;
    using R = MasterPasswordChangeInitResponse;
    return j::record<R>("MasterPasswordChangeInitResponse",
                        j::required("session_id", &R::session_id),
                        j::required("upload_batch_limit", &R::upload_batch_limit),
                        j::required("expires_at", &R::expires_at));
}

// One item of a batch, its stored data and item key unchanged.
struct ReencryptedItem {
    common::Uuid item_id{};
    std::vector<std::uint8_t> data{};
    std::vector<std::uint8_t> enc_item_key{};

    bool operator==(const ReencryptedItem&) const = default;
};

constexpr auto json_record(std::type_identity<ReencryptedItem>) {
    namespace j = common::json;
    return j::record<ReencryptedItem>("ReencryptedItem",
                                      j::required("item_id", &ReencryptedItem::item_id),
                                      j::required("data", &ReencryptedItem::data),
                                      j::required("enc_item_key", &ReencryptedItem::enc_item_key));
}

struct ReencryptedFolder {
    common::Uuid folder_id{};
    std::vector<std::uint8_t> name{};

    bool operator==(const ReencryptedFolder&) const = default;
};

constexpr auto json_record(std::type_identity<ReencryptedFolder>) {
    namespace j = common::json;
    return j::record<ReencryptedFolder>("ReencryptedFolder",
                                        j::required("folder_id", &ReencryptedFolder::folder_id),
                                        j::required("name", &ReencryptedFolder::name));
}

// Body of POST /auth/master-password/change/{session}/batch. Both lists are always
// written; folders reads as empty when absent.
struct MasterPasswordChangeBatchRequest {
    std::vector<ReencryptedItem> items{};
    std::vector<ReencryptedFolder> folders{};

    bool operator==(const MasterPasswordChangeBatchRequest&) const = default;
};

constexpr auto json_record(std::type_identity<MasterPasswordChangeBatchRequest>) {
    namespace j = common::json;
    using R = MasterPasswordChangeBatchRequest;
    return j::record<R>("MasterPasswordChangeBatchRequest", j::required("items", &R::items),
                        j::optional("folders", &R::folders));
}

struct MasterPasswordChangeBatchResponse {
    std::int32_t items_uploaded = 0;  // received in this session so far
    std::int32_t items_expected = 0;

    bool operator==(const MasterPasswordChangeBatchResponse&) const = default;
};

constexpr auto json_record(std::type_identity<MasterPasswordChangeBatchResponse>) {
    namespace j = common::json;
    using R = MasterPasswordChangeBatchResponse;
    return j::record<R>("MasterPasswordChangeBatchResponse",
                        j::required("items_uploaded", &R::items_uploaded),
                        j::required("items_expected", &R::items_expected));
}

struct MasterPasswordChangeCommitResponse {
    // Other devices still sending the old generation are refused from now on.
    std::int32_t key_generation = 0;
    std::int64_t new_revision = 0;
    std::vector<common::Uuid> stale_emergency_contact_ids{};  // empty when absent; null fails

    bool operator==(const MasterPasswordChangeCommitResponse&) const = default;
};

constexpr auto json_record(std::type_identity<MasterPasswordChangeCommitResponse>) {
    namespace j = common::json;
    using R = MasterPasswordChangeCommitResponse;
    return j::record<R>(
        "MasterPasswordChangeCommitResponse", j::required("key_generation", &R::key_generation),
        j::required("new_revision", &R::new_revision),
        j::optional("stale_emergency_contact_ids", &R::stale_emergency_contact_ids));
}

}  // namespace corvane::sync_protocol
