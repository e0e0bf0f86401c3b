// Regaining a cloud account with its Recovery Code: the service hands out the account's
// keys sealed under the code, they are opened and sealed again under a new master
// password and a new Secret Key, committed to the service, and installed as this
// device's account. A second factor, when the service asks for one, is a second step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/rest/endpoint_error.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/secret_key.hpp"
#include "crypto/share.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// The answer of both recovery commands.
struct RecoverByCodeResult {
    bool success = true;
    std::string email;
    common::SecretString secret_key_display;
    std::vector<VaultItemSummaryDto> items;  // empty after a local failure
    std::vector<FolderInfo> folders;
    // The service accepted the recovery but this device must sign in again.
    bool requires_reauth = false;
};

// A second factor asked for and not given parks the attempt for this long.
inline constexpr std::chrono::seconds kPendingRecoveryCodeTtl{300};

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

AppResult<RecoveryStartMaterial> read_recovery_start_answer(const common::json::Value& answer);
// The command's error for a start or complete request that failed.
AppError recovery_start_failure(const core::rest::EndpointError& error);
AppError recovery_complete_failure(const core::rest::EndpointError& error);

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
AppResult<ResealedAccount> reseal_recovered_keys(std::string_view code,
                                                 std::string_view new_password,
                                                 std::string_view email,
                                                 const RecoveryStartMaterial& material);

// Everything up to and including the commit point: the account-file check, the start
// request, the re-sealing and the complete request. Until it succeeds nothing on this
// device has changed; once it has, the service holds the new keys.
boost::asio::awaitable<AppResult<ResealedAccount>> commit_recovery_with_code(
    AppState& state, std::string email, common::SecretString code,
    common::SecretString new_password, std::optional<common::SecretString> totp_code,
    bool overwrite);

// The whole recovery: the commit, then this device's account replaced by the recovered
// one and signed in. After the commit every local failure still answers the new Secret
// Key, with "requires_reauth" when this device must sign in again.
boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover_with_recovery_code_impl(
    AppState& state, Shell& shell, std::string email, common::SecretString code,
    common::SecretString new_password, std::optional<common::SecretString> totp_code,
    bool overwrite);

boost::asio::awaitable<AppResult<RecoverByCodeResult>> recover_with_recovery_code(
    Shell& shell, AppState& state, std::string email, common::SecretString recovery_code,
    common::SecretString new_password, std::optional<bool> overwrite,
    std::optional<common::SecretString> totp_code);
boost::asio::awaitable<AppResult<RecoverByCodeResult>> complete_recovery_code_two_factor(
    Shell& shell, AppState& state, common::SecretString code_or_recovery);
boost::asio::awaitable<void> cancel_pending_recovery_code(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> recovery_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::RecoverByCodeResult);
