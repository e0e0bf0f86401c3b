// What the account protocols derive from and say about the credentials the user types:
// the text rules for e-mails and codes, the Secret Key read from its source, the master
// key and the authentication hash that proves the password to the cloud service, and the
// hex forms in which the service receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"
#include "crypto/secret_key.hpp"

namespace corvane::core::account {

// Trimmed at both ends of C white space (what a Secret Key or a code typed at a sign-in
// on a new device is cleaned of).
std::string_view trim_space(std::string_view text);
// Trimmed at both ends (C white space) and with its ASCII letters lower-cased, the same at
// registration and at a sign-in on a new device, so that the keys salted with it match.
std::string normalize_email(std::string_view email);
// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim_unicode_whitespace(std::string_view text);
// Trimmed of Unicode white space, then ASCII A-Z in lower case; other letters keep their
// case (the Recovery Code and password-reset flows).
std::string normalize_account_email(std::string_view text);

// 64 lower-case hex characters: SHA-256 over the lower-case hex text of `hash`, the form
// in which the service keeps what proves a password or a Recovery Code.
std::string doubled_hash_hex(const crypto::Key32& hash);
// The hash as a login body sends it: 64 lower-case hex characters, in a wiping buffer.
common::SecretString hex_of(const crypto::Key32& key);

// A member of a JSON object holding an integer within the signed 32-bit range; none when
// the value is no object, or the member is absent, of another type or out of range.
std::optional<std::int32_t> read_int32_member(const common::json::Value& object,
                                              std::string_view key);

// other "{prefix}{the crypto library's message}".
CoreError crypto_failure(std::string_view prefix, const crypto::CryptoError& error);
// The crypto library's message alone: wrong_password for a failed decryption or a refused
// master password, other for the rest.
CoreError crypto_refusal(const crypto::CryptoError& error);

// A Secret Key in its display form: invalid_argument with `invalid` before the parse error
// when it does not read.
CoreResult<crypto::SecretKey> parse_secret_key(std::string_view text, std::string_view invalid);

// The Secret Key of `email` from the context's source (the keychain, else the key held
// for the current session): secret_key_not_found with `not_found` when there is none,
// other with the source's text when it fails, parsed as above.
CoreResult<crypto::SecretKey> stored_secret_key(const AccountContext& context,
                                                std::string_view email, std::string_view not_found,
                                                std::string_view invalid);

// What a sign-in proves the password with and unwraps the account's keys with. Wiped
// when dropped.
struct CloudCredentials {
    std::string email;  // from the account file
    crypto::Key32 auth_hash;
    crypto::MasterKey master_key;
};

// The texts the derivations give for their failures: the sign-in command's, the silent
// sign-in's after an unlock (which only reach its log line), and the account-security
// commands'.
struct CredentialMessages {
    std::string_view no_secret_key;       // no keychain item
    std::string_view invalid_secret_key;  // prefix of the parse error
    std::string_view kdf_failed;          // prefix of the derivation error
};
inline constexpr CredentialMessages kCloudLoginMessages{
    .no_secret_key = "SecretKey not found in Keychain",
    .invalid_secret_key = "Invalid SecretKey: ",
    .kdf_failed = "KDF failed: "};
inline constexpr CredentialMessages kSilentLoginMessages{
    .no_secret_key = "not in keychain",
    .invalid_secret_key = "invalid secret key: ",
    .kdf_failed = "KDF: "};
inline constexpr CredentialMessages kAccountSecurityMessages{
    .no_secret_key = "SecretKey not found in Keychain",
    .invalid_secret_key = "Invalid SecretKey: ",
    .kdf_failed = "KDF: "};

// Blocking (Argon2id and PBKDF2): the account file, the Secret Key of its e-mail, the
// master key with the stored costs and the hash of it.
CoreResult<CloudCredentials> derive_master_and_auth_hash(
    const AccountContext& context, std::string_view password,
    const CredentialMessages& messages = kCloudLoginMessages);
// The same with other costs than the account file's.
CoreResult<CloudCredentials> derive_master_and_auth_hash(const AccountContext& context,
                                                         std::string_view password,
                                                         const CredentialMessages& messages,
                                                         const crypto::KdfParams& params);

// Blocking: the authentication hash of `password` as 64 lower-case hex characters, as the
// account-security requests carry it. The password is not checked here; the service
// refuses a wrong hash.
CoreResult<common::SecretString> auth_hash_hex(const AccountContext& context,
                                               std::string_view password);

}  // namespace corvane::core::account
