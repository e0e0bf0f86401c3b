// The account's passkeys, the protocol steps around the one ceremony the program runs:
// a registration proven with the password (its authentication hash derived here and
// wiped once sent) and the second factor, the authenticator's credential handed to the
// service, the abandon of a registration that failed, and a revocation. The ceremony
// itself and the checks of the session and of the ceremony's lease are the program's: it
// hands them in as `still_current`, asked between the steps.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "core/sync/sync_manager.hpp"
#include "sync_protocol/passkey_messages.hpp"

namespace corvane::core::account {

// The program's session and ceremony checks, asked after each wait.
using StillCurrent = std::function<CoreResult<void>()>;

// The password proven and the second factor given: the service's registration ceremony.
boost::asio::awaitable<CoreResult<sync_protocol::Ceremony>> start_passkey_registration(
    const AccountContext& context, boost::asio::thread_pool& pool, const sync::SyncConfig& config,
    common::SecretString password, common::SecretString code, std::string name,
    const StillCurrent& still_current);

// The authenticator's credential for the ceremony.
boost::asio::awaitable<CoreResult<void>> finish_passkey_registration(
    const AccountContext& context, boost::asio::thread_pool& pool, const sync::SyncConfig& config,
    common::Uuid ceremony_id, common::json::Value credential);

// A courtesy to the service, whose unfinished registration otherwise expires there: a
// failure is only logged.
boost::asio::awaitable<void> abandon_passkey_registration(const AccountContext& context,
                                                          boost::asio::thread_pool& pool,
                                                          const sync::SyncConfig& config,
                                                          common::Uuid ceremony_id);

// The password proven and the second factor given: the passkey revoked.
boost::asio::awaitable<CoreResult<void>> revoke_account_passkey(
    const AccountContext& context, boost::asio::thread_pool& pool, const sync::SyncConfig& config,
    common::Uuid passkey_id, common::SecretString password, common::SecretString code,
    const StillCurrent& still_current);

}  // namespace corvane::core::account
