// The change of the master password of the signed-in account: the whole change (the old
// password proven, the new key material derived, the change session of the service from
// init to commit, then the local rekey and the new account file), and the four steps of
// the service's protocol one by one for a caller that builds the requests itself. One
// change at a time (the context's guard): a second is refused while one runs, and the
// steps wait for nothing either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/account/password_change.hpp"
#include "core/core_error.hpp"
#include "crypto/kdf_params.hpp"
#include "sync_protocol/master_password_messages.hpp"

namespace corvane::core::account {

// A new master password shorter than this many characters is refused, as at registration.
inline constexpr std::size_t kMinMasterPasswordLength = 10;
// The lowest strength score (0 to 4) a new master password may have, as at registration.
inline constexpr std::uint8_t kMinMasterPasswordScore = 3;

// The costs a change puts in force: never lower than the account's, each at least the
// defaults'.
crypto::KdfParams raised_costs(const crypto::KdfParams& stored);

// The change's failures after the commit was sent: the service answered it but refuses the
// new password (nothing changed, the old keys are kept), or it could not be asked.
inline constexpr std::string_view kChangeNotTaken =
    "The service did not take the new master password. Nothing was changed: your master "
    "password is still the old one.";
inline constexpr std::string_view kChangeUnconfirmed =
    "The master password change could not be confirmed with the service. This vault still "
    "opens with the old password; sign in again with the password the account now uses";

struct PasswordChanged {
    std::string email;
    std::int32_t items_uploaded = 0;
    std::int32_t key_generation = 0;
    std::vector<std::uint8_t> new_enc_vault_key;
    std::int64_t new_revision = 0;
    // The emergency grants the service reports as needing a new invitation.
    std::int32_t stale_emergency_grants = 0;
};

// The commit is recorded before it is sent (record_commit_sent) and confirmed after it by
// a sign-in with the new proof; only then is the vault re-keyed, and that sign-in becomes
// this device's session (or, with a second factor, is parked for the code). A commit the
// service only claims ends with other kChangeNotTaken and the old keys. A commit whose
// answer is lost or does not read (a gateway's 502 or 504 among them), or one that cannot
// be confirmed, is reauth_required (kChangeUnconfirmed): the old keys stay, and the device
// asks for a sign-in. A failure of the local part is reauth_required. The caller removes
// the biometric key (its sealed copies left the account file) and tells its windows.
boost::asio::awaitable<CoreResult<PasswordChanged>> change_master_password(
    const AccountContext& context, AccountHost& host, boost::asio::thread_pool& pool,
    const SafetySnapshot& snapshot, common::SecretString old_password,
    common::SecretString new_password);

// The service's steps one by one, each refused while a change runs.
boost::asio::awaitable<CoreResult<sync_protocol::MasterPasswordChangeInitResponse>>
master_password_change_init(const AccountContext& context, boost::asio::thread_pool& pool,
                            sync_protocol::MasterPasswordChangeInitRequest request);
boost::asio::awaitable<CoreResult<sync_protocol::MasterPasswordChangeBatchResponse>>
master_password_change_batch(const AccountContext& context, boost::asio::thread_pool& pool,
                             std::string session_id,
                             sync_protocol::MasterPasswordChangeBatchRequest request);
boost::asio::awaitable<CoreResult<sync_protocol::MasterPasswordChangeCommitResponse>>
master_password_change_commit(const AccountContext& context, boost::asio::thread_pool& pool,
                              std::string session_id);
boost::asio::awaitable<CoreResult<void>> master_password_change_abort(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string session_id);

}  // namespace corvane::core::account
