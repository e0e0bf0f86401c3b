// Opening the account's vault on this device: with the master password (and the Secret
// Key from its source or as typed), with the key the biometric service keeps, and the
// sealing of the copies that biometric unlock opens. Every step blocks; the program runs
// them on its blocking pool and keeps the rate limiter, the prompt and the answer rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"

namespace corvane::core::account {

// The unlock's "secret_key_not_found" texts: no item in the keychain, and a keychain that
// could not be asked at all (the lock screen tells the two apart).
inline constexpr std::string_view kNoStoredSecretKey =
    "SecretKey not found — please enter it manually";
inline constexpr std::string_view kKeychainUnavailable =
    "Keychain unavailable — please enter the Secret Key manually";
// The unlock's "database_error" text for a vault whose pages cannot be read.
inline constexpr std::string_view kVaultDamaged = "Vault database damaged";
inline constexpr std::string_view kInvalidSecretKey = "Invalid SecretKey: ";

// What a password unlock derived, handed to the cloud sign-in behind it so that it
// derives nothing again and needs no password. Wiped when dropped.
struct UnlockedCredentials {
    std::string email;  // from the account file
    crypto::MasterKey master_key;
};

// Opens the existing vault with the password (a missing "vault.db" is created only once
// the password has opened the account key). A typed Secret Key replaces the stored one
// only once it has opened the vault: in the keychain, or held for the session when the
// keychain cannot keep it.
CoreResult<UnlockedCredentials> unlock_with_password(
    const AccountContext& context, std::string_view password,
    const std::optional<common::SecretString>& typed_secret_key);

// Opens the vault with the copies sealed under the biometric service's key.
CoreResult<void> unlock_with_biometric_key(const AccountContext& context, const AccountMeta& meta,
                                           const crypto::Key32& key);

// The copies biometric unlock opens: the symmetric key and the database key sealed under
// a new random key, proven with the password first ("Wrong master password").
struct BiometricSeal {
    AccountMeta meta;  // the account file with both copies set
    crypto::Key32 key;
};
CoreResult<BiometricSeal> seal_for_biometric(const AccountContext& context,
                                             std::string_view password);

// Whether the next unlock must not sign in silently: the marker file, or the vault's own
// setting (the master password was changed elsewhere).
bool marked_for_reauth(const AccountContext& context);

}  // namespace corvane::core::account
