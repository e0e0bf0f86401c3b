// Messages of a master-password change: a change session opened with the new key
// material, the account's items uploaded in batches, then a commit or an abort.
// The init and batch requests and the three answers also pass to and from the web
// interface unchanged. The member names, order and forms are the wire contract.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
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

struct MasterPasswordChangeInitResponse {
    common::Uuid session_id{};
    std::int32_t upload_batch_limit = 0;
    common::Timestamp expires_at{};

    bool operator==(const MasterPasswordChangeInitResponse&) const = default;
};

// One item of a batch, its stored data and item key unchanged.
struct ReencryptedItem {
    common::Uuid item_id{};
    std::vector<std::uint8_t> data{};
    std::vector<std::uint8_t> enc_item_key{};

    bool operator==(const ReencryptedItem&) const = default;
};

struct ReencryptedFolder {
    common::Uuid folder_id{};
    std::vector<std::uint8_t> name{};

    bool operator==(const ReencryptedFolder&) const = default;
};

// Body of POST /auth/master-password/change/{session}/batch. Both lists are always
// written; folders reads as empty when absent.
struct MasterPasswordChangeBatchRequest {
    std::vector<ReencryptedItem> items{};
    std::vector<ReencryptedFolder> folders{};

    bool operator==(const MasterPasswordChangeBatchRequest&) const = default;
};

struct MasterPasswordChangeBatchResponse {
    std::int32_t items_uploaded = 0;  // received in this session so far
    std::int32_t items_expected = 0;

    bool operator==(const MasterPasswordChangeBatchResponse&) const = default;
};

struct MasterPasswordChangeCommitResponse {
    // Other devices still sending the old generation are refused from now on.
    std::int32_t key_generation = 0;
    std::int64_t new_revision = 0;
    std::vector<common::Uuid> stale_emergency_contact_ids{};  // empty when absent; null fails

    bool operator==(const MasterPasswordChangeCommitResponse&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::sync_protocol::MasterPasswordChangeInitRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::MasterPasswordChangeInitResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::ReencryptedItem);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::ReencryptedFolder);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::MasterPasswordChangeBatchRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::MasterPasswordChangeBatchResponse);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::MasterPasswordChangeCommitResponse);
