// The local part of a master password change, after the service has put the new password
// in force: the safety snapshot, the rekey of "vault.db" and the new "account.json", and
// the completion (or rollback) at the next start of a change the process did not finish.
//
// Between the snapshot and the last step the record ".master_password_change" holds the
// new account metadata and whether the rekey has returned. Its rules, which the start
// relies on: while "account.json" is not yet the new metadata and the record does not say
// "rekeyed", the database may be under either key, and the safety snapshot (taken under
// the database lock, so identical to the live vault) is written back: the vault opens with
// the old password. Once the record says "rekeyed", the database is under the new key and
// the new metadata is written: the vault opens with the new password. Either way the
// service is asked for a new sign-in.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/async_mutex.hpp"
#include "core/account/account_meta.hpp"
#include "crypto/db_key.hpp"

namespace corvane::storage {
class Database;
}

namespace corvane::core::account {

inline constexpr std::string_view kRecordName = ".master_password_change";
// Written before the commit is sent and removed once the change is settled: its presence
// at a start means the service may hold the new password while this vault holds the old.
inline constexpr std::string_view kSentRecordName = ".master_password_change_sent";

// The steps of the local change, in order; RekeyBack only after a failed save. Send and
// Confirm come before them: the commit about to go, and the answer just taken.
enum class Step { Snapshot, Record, Rekey, MarkRekeyed, Save, RekeyBack, Cleanup, Send, Confirm };

// Called before each step: a text fails the step with it (tests inject failures and stop
// the process there); none lets it run.
using StepHook = std::function<std::optional<std::string>(Step)>;

// One master password change at a time in the process, and the hook its local steps ask:
// owned by the program's state and handed to the change, never a process global.
class PasswordChangeGuard {
public:
    // Held for a whole change, and by each of the service's steps run one by one: two
    // would each rekey the vault and replace the account file under keys the other does
    // not know.
    common::async::AsyncMutex& mutex() noexcept { return mutex_; }

    // Tests fail or stop the local steps through this; empty restores the plain run.
    void set_step_hook(StepHook hook) {
        std::lock_guard lock(hook_mutex_);
        hook_ = std::move(hook);
    }
    StepHook step_hook() const {
        std::lock_guard lock(hook_mutex_);
        return hook_;
    }

private:
    common::async::AsyncMutex mutex_;
    mutable std::mutex hook_mutex_;
    StepHook hook_;
};

// The copy of the live vault and account file that the change writes back when it cannot
// finish: the backup service's safety snapshot.
class SafetySnapshot {
public:
    virtual ~SafetySnapshot() = default;
    // Run while the caller holds the session's database lock.
    virtual std::expected<void, std::string> take(storage::Database& database,
                                                  const std::filesystem::path& data_dir) const = 0;
    virtual std::expected<void, std::string> write_back(
        const std::filesystem::path& data_dir) const = 0;
    // The snapshot's files, which a completed change removes.
    virtual std::vector<std::filesystem::path> files(
        const std::filesystem::path& data_dir) const = 0;
};

struct LocalChange {
    AccountMeta new_meta;
    // None when the vault was opened with a password this device no longer has (a change
    // made on another device, taken over at a sign-in): a failed save then keeps the new
    // key, and the record makes the next start write the new metadata.
    std::optional<crypto::DatabaseKey> old_db_key;
    crypto::DatabaseKey new_db_key;
};

// Run while the caller holds the session's database lock (it is given the database by the
// session). Success: the database is under the new key, "account.json" is the new
// metadata, and the safety snapshot and the record are gone. Failure texts: the
// snapshot's own, "Record master password change: {}", the rekey's storage error,
// "Account metadata save failed ({}); database key was rolled back", "Account metadata
// save failed ({}); database key rollback also failed ({})", and without an old key
// "Account metadata save failed ({}); the new password takes effect at the next start".
// The safety snapshot stays on every failure after it was taken.
std::expected<void, std::string> apply_local_change(storage::Database& database,
                                                    const std::filesystem::path& data_dir,
                                                    const LocalChange& change,
                                                    const SafetySnapshot& snapshot,
                                                    const StepHook& hook = {});

// Kill-safe (temp file, rename, folder flush): the new metadata the commit will put in force.
std::expected<void, std::string> record_commit_sent(const std::filesystem::path& data_dir,
                                                    const AccountMeta& new_meta);
// Removes that record; a failure is logged (the next start then asks for a new sign-in).
void forget_commit_sent(const std::filesystem::path& data_dir);

// Unconfirmed: only the commit had been sent; the vault is left as it was (it opens with
// the old password) and the device is marked to sign in again.
enum class Finished { Completed, RolledBack, Unconfirmed };

// At start-up, before anything reads "account.json" or "vault.db" (and after an interrupted
// restore is finished): completes or rolls back a change the process did not finish, as
// the rules above say, and marks the cloud sign-in as needed (with the reason
// "password_change_interrupted" when the local step never began). None when there was
// none.
std::expected<std::optional<Finished>, std::string> finish_interrupted_change(
    const std::filesystem::path& data_dir, const SafetySnapshot& snapshot);

}  // namespace corvane::core::account
