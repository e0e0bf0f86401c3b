// The forgotten-password path: asking the service to mail a reset link, and the reset
// itself, which gives the account a whole new key hierarchy and replaces this device's
// vault by an empty one under it (the old one is kept aside, see reset_safety_copy.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/account/registration.hpp"
#include "core/core_error.hpp"
#include "core/rest/endpoint_error.hpp"
#include "crypto/key_hierarchy.hpp"
#include "sync_protocol/recovery_messages.hpp"

namespace corvane::core::account {

// The e-mail goes out exactly as typed; the service answers alike whether or not an
// account has it.
boost::asio::awaitable<CoreResult<void>> request_password_reset(const AccountContext& context,
                                                                boost::asio::thread_pool& pool,
                                                                std::string email);

// The reset request for a new key bundle, with the token exactly as received.
sync_protocol::PasswordResetRequest build_password_reset_request(
    const crypto::RegistrationBundle& bundle, std::string_view email,
    const common::SecretString& token, const std::optional<common::SecretString>& totp_code);
// The error for a reset request that failed.
CoreError password_reset_failure(const rest::EndpointError& error, bool code_given);
// The answer's "key_generation": a signed 32-bit integer of at least 1; anything else
// (missing, of another type, out of range, zero or negative) is none.
std::optional<std::int32_t> reset_answer_key_generation(const common::json::Value& answer);

// A reset the service has committed: the new key bundle, the display text of its
// Secret Key, and the key generation of the answer (none when it gave no usable one).
struct CommittedReset {
    crypto::RegistrationBundle bundle;
    common::SecretString secret_key_display;
    std::optional<std::int32_t> key_generation;
};

// Everything up to and including the commit point: the account-file check, the new key
// bundle and the reset request. Until it succeeds nothing on this device has changed.
boost::asio::awaitable<CoreResult<CommittedReset>> commit_password_reset(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string email,
    common::SecretString token, common::SecretString new_password,
    std::optional<common::SecretString> totp_code);

// The whole reset: the commit, then under the backup lock the old account is stopped and
// moved aside, the new empty vault installed and signed in. After the commit every local
// failure still answers the new Secret Key, with requires_reauth when this device must
// sign in again.
boost::asio::awaitable<CoreResult<Registered>> reset_password(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    std::string email, common::SecretString token, common::SecretString new_password,
    std::optional<common::SecretString> totp_code);

}  // namespace corvane::core::account
