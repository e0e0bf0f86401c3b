// The account's key tree above the item keys: the opened symmetric key of an unlock,
// the vault and sharing keys of an account, and the registration that creates them.
//   master key --seals--> symmetric key
//   master key --HKDF--> vault-key KEK --seals--> vault key --seals--> item keys
//   master key --HKDF--> sharing-key KEK --seals--> Ed25519 seed, X25519 secret key
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/keys.hpp"
#include "crypto/master_key.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/secret_key.hpp"
#include "crypto/share.hpp"

namespace corvane::crypto {

// The opened account symmetric key. The master key it came from is not kept.
class UnlockedSession {
public:
    explicit UnlockedSession(SymmetricKey key) noexcept : key_(std::move(key)) {}

    // A wrong password, e-mail or Secret Key shows up as Decryption.
    [[nodiscard]] static CryptoResult<UnlockedSession> unlock(
        std::string_view password, const SecretKey& secret_key, std::string_view email,
        std::span<const std::uint8_t> enc_symmetric_key);
    [[nodiscard]] static CryptoResult<UnlockedSession> unlock_with_params(
        std::string_view password, const SecretKey& secret_key, std::string_view email,
        std::span<const std::uint8_t> enc_symmetric_key, const KdfParams& params);

    [[nodiscard]] CryptoResult<SealedBlob> encrypt(std::span<const std::uint8_t> plaintext) const;
    [[nodiscard]] CryptoResult<common::SecretBytes> decrypt(
        std::span<const std::uint8_t> blob) const;
    const SymmetricKey& symmetric_key() const noexcept { return key_; }

private:
    SymmetricKey key_;
};

// A new account's vault and sharing keys, plain and sealed.
struct AccountKeys {
    VaultKey vault_key;
    Key32 share_ed25519_sk;  // the Ed25519 seed
    PublicKey share_ed25519_pk{};
    Key32 share_x25519_sk;
    PublicKey share_x25519_pk{};
    SealedBlob enc_vault_key;         // under the vault-key KEK
    SealedBlob enc_share_ed25519_sk;  // under the sharing-key KEK
    SealedBlob enc_share_x25519_sk;   // under the sharing-key KEK
    Fingerprint share_pubkey_fingerprint{};

    AccountKeys() = default;
    AccountKeys(const AccountKeys&) = default;
    AccountKeys& operator=(const AccountKeys&) = default;
    AccountKeys(AccountKeys&&) noexcept = default;
    AccountKeys& operator=(AccountKeys&&) noexcept = default;
    ~AccountKeys();  // wipes every field, the sealed ones included

    [[nodiscard]] static CryptoResult<AccountKeys> generate(const MasterKey& master_key);
};

// Everything a registration (or a password reset) sends and stores. It holds
// neither the master key nor the plain symmetric key.
struct RegistrationBundle {
    SecretKey secret_key;
    SealedBlob enc_symmetric_key;
    KdfParams kdf_params;
    AccountKeys account_keys;
    Key32 auth_hash;
};

// Creates a new account's keys. Named so because `register` is reserved in C++.
[[nodiscard]] CryptoResult<RegistrationBundle> register_account(std::string_view password,
                                                                std::string_view email,
                                                                const KdfParams& params);

}  // namespace corvane::crypto
