/*
 * Ties each record of a master-password change to its JSON object, with one json_record overload
 * per type. The overloads take an empty std::type_identity tag, so the type alone picks one, and
 * argument-dependent lookup can find it through the record's own namespace. Each pairs wire names
 * with member pointers in the order they are written, so moving an argument changes the bytes
 * sent. The codec definitions at the end cover the same seven types that the header declares.
 */
#include "sync_protocol/master_password_messages.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {

constexpr auto json_record(std::type_identity<MasterPasswordChangeInitRequest>) {
    namespace j = common::json;
    using R = MasterPasswordChangeInitRequest;
    // All eight members must be present, so adding another as required would refuse bodies from a
    // sender that does not write it yet.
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

constexpr auto json_record(std::type_identity<MasterPasswordChangeInitResponse>) {
    namespace j = common::json;
    using R = MasterPasswordChangeInitResponse;
    return j::record<R>("MasterPasswordChangeInitResponse",
                        j::required("session_id", &R::session_id),
                        j::required("upload_batch_limit", &R::upload_batch_limit),
                        j::required("expires_at", &R::expires_at));
}

constexpr auto json_record(std::type_identity<ReencryptedItem>) {
    namespace j = common::json;
    return j::record<ReencryptedItem>("ReencryptedItem",
                                      j::required("item_id", &ReencryptedItem::item_id),
                                      j::required("data", &ReencryptedItem::data),
                                      j::required("enc_item_key", &ReencryptedItem::enc_item_key));
}

constexpr auto json_record(std::type_identity<ReencryptedFolder>) {
    namespace j = common::json;
    return j::record<ReencryptedFolder>("ReencryptedFolder",
                                        j::required("folder_id", &ReencryptedFolder::folder_id),
                                        j::required("name", &ReencryptedFolder::name));
}

constexpr auto json_record(std::type_identity<MasterPasswordChangeBatchRequest>) {
    namespace j = common::json;
    using R = MasterPasswordChangeBatchRequest;
    // items must be present but may be empty, while folders may be missing: {"items":[]} reads as
    // two empty lists and is written back with an empty "folders" array.
    return j::record<R>("MasterPasswordChangeBatchRequest", j::required("items", &R::items),
                        j::optional("folders", &R::folders));
}

constexpr auto json_record(std::type_identity<MasterPasswordChangeBatchResponse>) {
    namespace j = common::json;
    using R = MasterPasswordChangeBatchResponse;
    // The first number is a running total: 250 items sent in batches of 100 are answered with 100,
    // 200 and 250, each against an expected 250.
    return j::record<R>("MasterPasswordChangeBatchResponse",
                        j::required("items_uploaded", &R::items_uploaded),
                        j::required("items_expected", &R::items_expected));
}

constexpr auto json_record(std::type_identity<MasterPasswordChangeCommitResponse>) {
    namespace j = common::json;
    using R = MasterPasswordChangeCommitResponse;
    // An answer without the id list still reads, but one lacking either number fails, even though
    // the service has by then committed the change.
    return j::record<R>(
        "MasterPasswordChangeCommitResponse", j::required("key_generation", &R::key_generation),
        j::required("new_revision", &R::new_revision),
        j::optional("stale_emergency_contact_ids", &R::stale_emergency_contact_ids));
}

}  // namespace corvane::sync_protocol

// This type holds a SecretString and is the only one here that the header declares with the secret
// form of the codec macro.
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::MasterPasswordChangeInitRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::MasterPasswordChangeInitResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::ReencryptedItem);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::ReencryptedFolder);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::MasterPasswordChangeBatchRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::MasterPasswordChangeBatchResponse);
CORVANE_JSON_DEFINE_CODEC(corvane::sync_protocol::MasterPasswordChangeCommitResponse);
