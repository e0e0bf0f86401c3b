// Entering a cloud account: registration of a new one, and the sign-in on a new device
// with e-mail, master password and Secret Key (with its second factor when the service
// asks for one). Both end in the local installation and a cloud session; every request
// goes to the built-in API base.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/account/local_install.hpp"
#include "core/core_error.hpp"
#include "core/rest/sign_in.hpp"
#include "crypto/key32.hpp"
#include "crypto/master_key.hpp"
#include "crypto/secret_key.hpp"
#include "sync_protocol/auth_messages.hpp"

namespace corvane::core::account {

inline constexpr std::string_view kAccountExists =
    "本设备已存在账户，请直接解锁；如需切换账户请先登出。";
inline constexpr std::string_view kTwoFactorExpired = "Two-factor verification session expired";

// The answer of registration and of a password reset: the new Secret Key's display text,
// which reaches the user whatever fails after the service committed.
struct Registered {
    common::SecretString secret_key_display;
    // The service holds the account but this device must sign in again.
    bool requires_reauth = false;
};

// Once the service has committed the account, every local failure still answers the
// Secret Key (with requires_reauth when this device must sign in again).
boost::asio::awaitable<CoreResult<Registered>> register_account(const AccountContext& context,
                                                                AccountHost& host,
                                                                boost::asio::thread_pool& pool,
                                                                std::string email,
                                                                common::SecretString password);

// invalid_argument with the account-exists text when this device has an account and the
// sign-in may not replace it.
CoreResult<void> check_device_free(const AccountContext& context, bool overwrite);

// The first request of a sign-in on a new device: the Secret Key as read, and the
// service's answer (the account's keys, or a demand for a second factor).
struct NewDeviceAttempt {
    crypto::SecretKey secret_key;
    rest::LoginOutcome outcome;
};

// Checks the device, reads the Secret Key, derives with the default costs (the account's
// own come only with the answer) and asks the service. A refusal of the credentials is
// wrong_password "邮箱、主密码或 Secret Key 有误，或账户不存在"; an unreachable or failing
// service is told apart from it.
boost::asio::awaitable<CoreResult<NewDeviceAttempt>> attempt_new_device_sign_in(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string email,
    common::SecretString password, common::SecretString secret_key_text, bool overwrite);

// The parked sign-in's second factor, relayed: a pending token the service no longer
// knows is session_locked with the expired text; other failures as the service said.
boost::asio::awaitable<CoreResult<sync_protocol::LoginResponse>> verify_new_device_factor(
    const AccountContext& context, boost::asio::thread_pool& pool,
    common::SecretString pending_token, common::SecretString code);

// A login answer for a sign-in on a new device, with what it was made from.
struct NewDeviceSignIn {
    std::string email;
    common::SecretString password;
    crypto::SecretKey secret_key;
    sync_protocol::LoginResponse answer;
    bool overwrite = false;
};

// The login answer becomes the local account and a cloud session. With a guard, the
// guard is checked before each step and the installation runs under it. A failed cloud
// session only takes the device offline: the account is installed and unlocked.
boost::asio::awaitable<CoreResult<void>> finish_new_device_sign_in(const AccountContext& context,
                                                                   AccountHost& host,
                                                                   boost::asio::thread_pool& pool,
                                                                   NewDeviceSignIn sign_in,
                                                                   const InstallGuard* guard);

}  // namespace corvane::core::account
