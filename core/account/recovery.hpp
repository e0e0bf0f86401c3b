// The Recovery Code: setting one up (a new code is drawn, the account's keys are sealed
// under it and deposited with the cloud service, and the code is shown once), and
// regaining the account with it: the service hands out the account's keys sealed under
// the code, they are opened and sealed again under a new master password and a new
// Secret Key, committed to the service, and installed as this device's account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "core/rest/endpoint_error.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/key32.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/secret_key.hpp"

namespace corvane::core::account {

// Upper case; when the rest is exactly 26 base32 characters without the hyphens, the
// canonical "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX"; otherwise the upper-cased text as typed
// (the service or the decryption then refuses it).
common::SecretString normalize_recovery_code_input(std::string_view typed);

// The start answer's members, checked in the order they are read.
struct RecoveryStartMaterial {
    std::vector<std::uint8_t> enc_recovery_key;
    std::int32_t key_generation = 0;
    std::vector<std::uint8_t> enc_vault_key;
    std::vector<std::uint8_t> enc_share_ed25519_sk;
    std::vector<std::uint8_t> enc_share_x25519_sk;
    std::vector<std::uint8_t> share_ed25519_pk;
    std::vector<std::uint8_t> share_x25519_pk;
};

CoreResult<RecoveryStartMaterial> read_recovery_start_answer(const common::json::Value& answer);
// The error for a start or complete request that failed.
CoreError recovery_start_failure(const rest::EndpointError& error);
CoreError recovery_complete_failure(const rest::EndpointError& error);

// The account's keys sealed anew under a new master key: what the complete request
// carries, and the new Secret Key.
struct ResealedAccount {
    crypto::SecretKey secret_key;
    common::SecretString secret_key_display;
    crypto::KdfParams kdf_params;
    crypto::SealedBlob enc_symmetric_key;
    crypto::Key32 auth_hash;
    crypto::SealedBlob enc_vault_key;
    crypto::SealedBlob enc_share_ed25519_sk;
    crypto::SealedBlob enc_share_x25519_sk;
};

// Blocking (Argon2id several times). Opens the material with `code`, draws a new
// Secret Key and seals everything under the master key of `new_password`.
CoreResult<ResealedAccount> reseal_recovered_keys(std::string_view code,
                                                  std::string_view new_password,
                                                  std::string_view email,
                                                  const RecoveryStartMaterial& material);

// Everything up to and including the commit point: the account-file check, the start
// request, the re-sealing and the complete request. Until it succeeds nothing on this
// device has changed; once it has, the service holds the new keys.
boost::asio::awaitable<CoreResult<ResealedAccount>> commit_recovery_with_code(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string email,
    common::SecretString code, common::SecretString new_password,
    std::optional<common::SecretString> totp_code, bool overwrite);

// A recovery the service accepted.
struct RecoveredAccount {
    std::string email;
    common::SecretString secret_key_display;
    // The service accepted the recovery but this device must sign in again.
    bool requires_reauth = false;
    // The vault is open on the recovered account: its rows belong in the answer.
    bool vault_open = false;
};

// The whole recovery: the commit, then this device's account replaced by the recovered
// one and signed in. After the commit every local failure still answers the new Secret
// Key, with requires_reauth when this device must sign in again.
boost::asio::awaitable<CoreResult<RecoveredAccount>> recover_with_code(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::string email, common::SecretString code, common::SecretString new_password,
    std::optional<common::SecretString> totp_code, bool overwrite);

// A Recovery Code set up: the code (shown to the user once, kept nowhere) and the
// symmetric key sealed under it.
struct RecoverySetup {
    common::SecretString recovery_code;
    std::vector<std::uint8_t> enc_recovery_key;
};

// Needs an unlocked vault signed in to the cloud, with its sharing keys loaded. Once the
// service has accepted the material the code is answered whatever happens to the session
// afterwards: a code the service holds material for must reach the user.
boost::asio::awaitable<CoreResult<RecoverySetup>> setup_recovery_code(
    const AccountContext& context, boost::asio::thread_pool& pool);

}  // namespace corvane::core::account
