// AccountMeta: what the application knows about the device's one account before
// the vault is open, as stored in "account.json". The keys, their order and the
// value forms are a stored format read by every version of the program:
//   version, email, enc_symmetric_key, kdf_params, created_at, device_id,
//   enc_v1_key_material, biometric_enc_symmetric_key, biometric_enc_db_key
// Byte strings are arrays of integers 0-255; absent optional values are null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "crypto/kdf_params.hpp"

namespace corvane::core::account {

// The version every write stores; a file without one reads as version 1.
inline constexpr std::uint32_t kAccountMetaVersion = 4;

struct AccountMeta {
    std::uint32_t version = 1;
    std::string email;
    std::vector<std::uint8_t> enc_symmetric_key;  // sealed under the master key
    crypto::KdfParams kdf_params;
    std::string created_at;  // RFC 3339
    std::optional<std::string> device_id;
    // The session's key-material record sealed under the symmetric key.
    std::optional<std::vector<std::uint8_t>> enc_v1_key_material;
    // Copies sealed under the Touch ID key.
    std::optional<std::vector<std::uint8_t>> biometric_enc_symmetric_key;
    std::optional<std::vector<std::uint8_t>> biometric_enc_db_key;

    bool operator==(const AccountMeta&) const = default;
};

constexpr auto json_record(std::type_identity<AccountMeta>) {
    namespace j = common::json;
    return j::record<AccountMeta>(
        "AccountMeta", j::optional("version", &AccountMeta::version),
        j::required("email", &AccountMeta::email),
        j::required("enc_symmetric_key", &AccountMeta::enc_symmetric_key),
        j::required("kdf_params", &AccountMeta::kdf_params),
        j::required("created_at", &AccountMeta::created_at),
        j::optional("device_id", &AccountMeta::device_id),
        j::optional("enc_v1_key_material", &AccountMeta::enc_v1_key_material),
        j::optional("biometric_enc_symmetric_key", &AccountMeta::biometric_enc_symmetric_key),
        j::optional("biometric_enc_db_key", &AccountMeta::biometric_enc_db_key));
}

}  // namespace corvane::core::account
