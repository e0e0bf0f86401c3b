// Messages of a new account: registration with its key hierarchy, e-mail
// verification and the account summary. The member names, order and forms are the
// wire contract with the cloud service.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/declare.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/wire_forms.hpp"

namespace corvane::sync_protocol {

// The account's key hierarchy as registration sends it. It never travels as an
// object of its own: its members are written inline into RegisterRequest.
struct AccountKeyMaterial {
    std::vector<std::uint8_t> enc_vault_key{};         // under the vault-key wrapping key
    std::vector<std::uint8_t> enc_share_ed25519_sk{};  // under the sharing-key wrapping key
    std::vector<std::uint8_t> enc_share_x25519_sk{};
    Key32Bytes share_ed25519_pk{};
    Key32Bytes share_x25519_pk{};
    Key32Bytes share_pubkey_fingerprint{};  // BLAKE3 of the Ed25519 key then the X25519 key

    bool operator==(const AccountKeyMaterial&) const = default;
};

// Body of POST /auth/register: one flat object of ten members.
struct RegisterRequest {
    std::string email{};
    // Lower-case hex SHA-256 over the 64-character hex text of the authentication
    // hash (not over its raw bytes): the service's login verifier.
    std::string auth_hash_doubled{};
    std::vector<std::uint8_t> enc_symmetric_key{};  // under the master key
    KdfParamsDto kdf_params{};
    AccountKeyMaterial keys{};

    bool operator==(const RegisterRequest&) const = default;
};

// Body of POST /auth/verify-email, keys in ascending order.
struct VerifyEmailRequest {
    std::string code{};   // exactly as typed
    std::string email{};  // as stored in the account file

    bool operator==(const VerifyEmailRequest&) const = default;
};

// Answer of GET /auth/account, handed to the interface unchanged.
struct AccountInfoDto {
    std::string email{};
    bool email_verified = false;
    std::int64_t item_count = 0;  // items not deleted
    std::int64_t device_count = 0;

    bool operator==(const AccountInfoDto&) const = default;
};

}  // namespace corvane::sync_protocol

CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::AccountKeyMaterial);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::RegisterRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::VerifyEmailRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::sync_protocol::AccountInfoDto);
