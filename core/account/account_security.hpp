// The signed-in account's own settings at the cloud service: its second factor (status,
// set-up and confirmation, turning it off, new recovery codes, replacing the
// authenticator, the relay of a pending sign-in's code), the e-mail verification, and the
// account's summary and deletion. The service holds all of it; nothing is kept between
// calls. Each command takes the configuration at its start and checks the session again
// after the service answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "core/sync/sync_manager.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::core::account {

// The gate of the signed-in commands: an unlocked vault (session_locked "vault is
// locked"), then a cloud sign-in (other "Cloud sync not configured"); answers a copy of
// its configuration.
CoreResult<sync::SyncConfig> require_signed_in(const AccountContext& context);

boost::asio::awaitable<CoreResult<sync_protocol::TwoFactorStatusResponse>> two_factor_status(
    const AccountContext& context, boost::asio::thread_pool& pool);
boost::asio::awaitable<CoreResult<sync_protocol::TwoFactorSetupResponse>> two_factor_setup(
    const AccountContext& context, boost::asio::thread_pool& pool);
// The recovery codes the service issued are answered whatever happened to the session
// meanwhile: codes the service holds must reach the user.
boost::asio::awaitable<CoreResult<sync_protocol::TwoFactorConfirmResponse>> two_factor_confirm(
    const AccountContext& context, boost::asio::thread_pool& pool, common::SecretString code);
// The password is proven by its authentication hash, derived here and wiped as soon as it
// is sent.
boost::asio::awaitable<CoreResult<void>> two_factor_disable(const AccountContext& context,
                                                            boost::asio::thread_pool& pool,
                                                            common::SecretString password);
boost::asio::awaitable<CoreResult<sync_protocol::TwoFactorConfirmResponse>> two_factor_regenerate(
    const AccountContext& context, boost::asio::thread_pool& pool, common::SecretString password);
boost::asio::awaitable<CoreResult<sync_protocol::TwoFactorRotationResponse>>
two_factor_start_rotation(const AccountContext& context, boost::asio::thread_pool& pool,
                          common::SecretString password, common::SecretString code);
boost::asio::awaitable<CoreResult<sync_protocol::TwoFactorStatusResponse>>
two_factor_confirm_rotation(const AccountContext& context, boost::asio::thread_pool& pool,
                            std::string rotation_id, common::SecretString code);
boost::asio::awaitable<CoreResult<void>> two_factor_cancel_rotation(const AccountContext& context,
                                                                    boost::asio::thread_pool& pool,
                                                                    std::string rotation_id);
// A plain relay to `server_url`: no session, no token, nothing stored.
boost::asio::awaitable<CoreResult<sync_protocol::LoginResponse>> two_factor_verify(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string server_url,
    common::SecretString pending_token, common::SecretString code_or_recovery,
    std::optional<std::string> device_name);

// The e-mail verification: a new code mailed to the signed-in account, and the code the
// user typed checked for the account file's e-mail.
boost::asio::awaitable<CoreResult<void>> resend_verification_email(const AccountContext& context,
                                                                   boost::asio::thread_pool& pool);
boost::asio::awaitable<CoreResult<void>> verify_email(const AccountContext& context,
                                                      boost::asio::thread_pool& pool,
                                                      std::string code);

// The account's summary, and its deletion at the service (the caller then stops and
// removes everything of it on this device). Both need a cloud configuration
// (session_locked "Cloud sync not configured").
boost::asio::awaitable<CoreResult<sync_protocol::AccountInfoDto>> account_info(
    const AccountContext& context, boost::asio::thread_pool& pool);
boost::asio::awaitable<CoreResult<void>> delete_cloud_account(const AccountContext& context,
                                                              boost::asio::thread_pool& pool);

// Removes this device's vault files, "account.json" and the re-authentication marker;
// missing ones are no failure.
void remove_local_account_files(const AccountContext& context);

// Writes the ten recovery codes of a second-factor set-up to `path` under a header that
// says what they are for, replacing a file there in one step, owner-only: a kill mid-write
// leaves the old file or none. Refuses anything but ten codes of ten letters A-Z and
// digits 2-7 (invalid_argument "Invalid 2FA recovery codes"); a write that fails is other
// "Export: {}".
CoreResult<void> write_recovery_codes(std::string_view path,
                                      const std::vector<common::SecretString>& codes);

}  // namespace corvane::core::account
