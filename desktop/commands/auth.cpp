/*
 * Runs unlocking, locking, biometric set-up and cloud account deletion for the interface, and
 * lists them in a table of command rows. The coroutines hold the flow: they hand slow work to the
 * blocking pool, where the *_blocking helpers call core and turn its errors into AppError, and
 * then carry on with the result. Both unlock paths end in the same answer, built from the
 * session's items and folders, and start cloud work only after success and only when update
 * recovery is not read-only. The stored account metadata links the biometric functions: its email
 * names the keychain entry, and its two biometric fields decide whether the feature counts as
 * enabled.
 */
#include "desktop/commands/auth.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "core/account/account_security.hpp"
#include "core/account/unlock.hpp"
#include "core/session/perf_log.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/os/biometric.hpp"
#include "desktop/os/keychain.hpp"
#include "desktop/services/cloud_session.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/update_recovery.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop::commands {
namespace {

namespace account = core::account;
namespace session_ns = core::session;
using Clock = std::chrono::steady_clock;

// Handed to the biometric prompt as the reason for asking; the text is Chinese for "Use Touch ID
// to unlock Corvane".
inline constexpr std::string_view kBiometricReason = "使用 Touch ID 解锁 Corvane";

// Needs a session that is already unlocked, so both unlock helpers call it last. The email is
// taken by value and moved into the answer.
AppResult<UnlockResult> unlock_answer(session_ns::SessionHandle& session, std::string email) {
    auto rows = collect_items_and_folders(session);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return UnlockResult{.success = true,
                        .email = std::move(email),
                        .items = std::move(rows->first),
                        .folders = std::move(rows->second)};
}

// A successful password unlock: the answer rows, and what the sign-in behind it needs.
struct PasswordUnlocked {
    UnlockResult answer;
    // Kept apart from the answer so that unlock can move it into the cloud sign-in while the
    // interface receives only the rows.
    account::UnlockedCredentials credentials;
};

// Runs on the blocking pool. The password is only a view and the typed key only a reference, so
// the caller must keep both alive until this returns.
AppResult<PasswordUnlocked> password_unlock_blocking(
    AppState& state, std::string_view password, const std::optional<common::SecretString>& typed) {
    const auto start = Clock::now();
    auto unlocked = account::unlock_with_password(state.account(), password, typed);
    if (!unlocked) return std::unexpected(AppError::from(std::move(unlocked.error())));
    // Recorded as soon as the vault is open, before the rows are gathered, so auto-lock sees the
    // unlock itself as activity.
    state.auto_lock()->record_activity();
    // The email is copied here, because the whole of the unlocked value, email included, is moved
    // into the result below.
    auto answer = unlock_answer(*state.session(), unlocked->email);
    // Logged before the answer is checked, so the total covers key derivation, opening the vault
    // and gathering the rows, whether or not the rows came back.
    common::log_info("[perf] === TOTAL UNLOCK: " + session_ns::duration_text(Clock::now() - start) +
                     " ===");
    if (!answer) return std::unexpected(std::move(answer.error()));
    return PasswordUnlocked{.answer = std::move(*answer), .credentials = std::move(*unlocked)};
}

// The biometric counterpart of password_unlock_blocking: the key comes from the keychain instead
// of being derived from a password, and no credentials are returned, so the caller can only try to
// restore an existing cloud session.
AppResult<UnlockResult> biometric_unlock_blocking(AppState& state, const account::AccountMeta& meta,
                                                  const crypto::Key32& key) {
    const auto start = Clock::now();
    if (auto unlocked = account::unlock_with_biometric_key(state.account(), meta, key); !unlocked)
        return std::unexpected(AppError::from(std::move(unlocked.error())));
    state.auto_lock()->record_activity();
    auto answer = unlock_answer(*state.session(), meta.email);
    common::log_info("[perf] === TOTAL BIOMETRIC UNLOCK (no Argon2id): " +
                     session_ns::duration_text(Clock::now() - start) + " ===");
    return answer;
}

// Sealing comes first because it yields both halves: the key that goes to the keychain and the
// metadata that goes to the account store. Biometric unlock needs the two together.
AppResult<void> setup_biometric_blocking(AppState& state, std::string_view password) {
    auto sealed = account::seal_for_biometric(state.account(), password);
    if (!sealed) return std::unexpected(AppError::from(std::move(sealed.error())));
    // Stored under the service and email pair that unlock_with_biometric reads and
    // disable_biometric deletes; a change to either part must be made in all of them. If this
    // fails, the metadata on disk is left as it was.
    if (auto kept =
            state.biometric()->store_key(os::kKeychainService, sealed->meta.email, sealed->key);
        !kept) {
        return std::unexpected(AppError::internal(std::move(kept.error())));
    }
    // Saved only once the keychain holds the key, so newly written metadata does not announce a
    // biometric unlock whose key was never stored.
    if (auto saved = state.account().store().save(sealed->meta); !saved) {
        return std::unexpected(AppError::internal(std::move(saved.error())));
    }
    common::log_info("Biometric unlock enabled (v2 derived-key)");
    return {};
}

}  // namespace

// A failed folder listing is dropped and gives an empty folder list, so an unlock still succeeds
// and shows its items.
AppResult<std::pair<std::vector<VaultItemSummaryDto>, std::vector<FolderInfo>>>
collect_items_and_folders(session_ns::SessionHandle& session) {
    std::vector<VaultItemSummaryDto> items;
    for (auto& summary : session.list_items()) {
        items.push_back(VaultItemSummaryDto::from(std::move(summary)));
    }
    std::vector<FolderInfo> folders;
    if (auto rows = session.with_db([](storage::Database& db) { return db.list_folders(); })) {
        for (const auto& folder : *rows) folders.push_back(FolderInfo::from(folder));
    }
    return std::pair(std::move(items), std::move(folders));
}

boost::asio::awaitable<AppResult<UnlockResult>> unlock(
    Shell& shell, AppState& state, common::SecretString password,
    std::optional<common::SecretString> secret_key_override) {
    // Admitted and counted as a failure in one step, so that unlocks made in parallel are
    // limited as serial ones are; the count is undone only by a success.
    auto attempt = state.runtime()->unlock_limiter().begin_attempt();
    // The error value is the number of seconds left to wait: 30 gives "Please wait 30 seconds
    // before trying again." No password work is done for a refused attempt.
    if (!attempt) {
        co_return std::unexpected(AppError::rate_limited("Too many failed attempts. Please wait " +
                                                         std::to_string(attempt.error()) +
                                                         " seconds before trying again."));
    }
    // Captures by reference only: the frame owns what the pool reads. The password goes
    // with the frame when the unlock answers; the sign-in behind it gets what was derived.
    auto result = co_await on_blocking_pool(
        [&] { return password_unlock_blocking(state, password.view(), secret_key_override); });
    // Safe to clear only here: the pool's lambda refers to both secrets until the co_await above
    // has finished.
    password.clear();
    secret_key_override.reset();
    if (!result) {
        attempt->failed();
        co_return std::unexpected(std::move(result.error()));
    }
    attempt->succeeded();
    // Only a successful unlock restores the cloud session; a failed one never signs in.
    if (!state.update_recovery()->read_only()) {
        // Takes the credentials out of the result but leaves the answer in place, which is why the
        // answer can still be moved out below.
        establish_cloud_session_after_unlock(co_await boost::asio::this_coro::executor, shell,
                                             state, std::move(result->credentials));
    }
    co_return std::move(result->answer);
}

boost::asio::awaitable<AppResult<UnlockResult>> unlock_with_biometric(Shell& shell,
                                                                      AppState& state) {
    // Loaded before the prompt, because the email in it is needed to find the key. It lives in the
    // coroutine frame, so the lambdas below may capture it by reference.
    auto meta = state.account().store().load();
    if (!meta) co_return std::unexpected(AppError::internal(std::move(meta.error())));
    auto biometric = state.biometric();
    // The prompt and the keychain read block; this platform answers at once that it
    // has no biometric unlock, through the prompt's failure.
    auto prompted =
        co_await on_blocking_pool([&] { return biometric->authenticate(kBiometricReason); });
    if (!prompted) co_return std::unexpected(AppError::internal(std::move(prompted.error())));
    // Reached only after the prompt succeeded. The keychain's own error is replaced by one fixed
    // message that points the user to the master password.
    auto key = co_await on_blocking_pool(
        [&] { return biometric->get_key(os::kKeychainService, meta->email); });
    if (!key) {
        co_return std::unexpected(
            AppError::not_found("Biometric unlock failed — try again or use your master password"));
    }
    auto result =
        co_await on_blocking_pool([&] { return biometric_unlock_blocking(state, *meta, *key); });
    // A failed unlock skips the restore and is returned unchanged.
    if (result && !state.update_recovery()->read_only()) {
        try_restore_sync(co_await boost::asio::this_coro::executor, shell, state);
    }
    co_return result;
}

boost::asio::awaitable<AppResult<void>> setup_biometric(AppState& state,
                                                        common::SecretString password) {
    // Captures by reference only: the frame owns what the pool reads.
    co_return co_await on_blocking_pool(
        [&] { return setup_biometric_blocking(state, password.view()); });
}

AppResult<void> disable_biometric(AppState& state) {
    const auto store = state.account().store();
    auto meta = store.load();
    // With no readable metadata there is nothing to switch off, so this counts as success.
    if (!meta) return {};
    (void)state.biometric()->delete_key(os::kKeychainService, meta->email);  // may be gone
    // Both fields go together, since is_biometric_enabled asks for both; the change takes effect
    // only when the metadata is saved.
    meta->biometric_enc_symmetric_key.reset();
    meta->biometric_enc_db_key.reset();
    // A write that did not happen leaves biometric unlock on: the user is told.
    if (auto saved = store.save(*meta); !saved) {
        return std::unexpected(AppError::internal(std::move(saved.error())));
    }
    return {};
}

// Judges by the stored metadata alone: it neither prompts nor looks in the keychain. Metadata that
// cannot be loaded, or that has only one of the two fields, gives false.
bool is_biometric_enabled(AppState& state) {
    auto meta = state.account().store().load();
    return meta && meta->biometric_enc_symmetric_key && meta->biometric_enc_db_key;
}

void lock(AppState& state, Shell& shell) { run_lock_sequence(state, shell); }

bool is_unlocked(AppState& state) { return state.session()->is_unlocked(); }

bool cloud_reauth_needed(AppState& state) { return state.account().store().cloud_reauth_needed(); }

boost::asio::awaitable<AppResult<sync_protocol::AccountInfoDto>> get_account_info(AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Core receives the blocking pool to run its slow steps on, and from_core turns its result
    // into the command's result type.
    co_return from_core(co_await account::account_info(state.account(), blocking_pool(executor)));
}

boost::asio::awaitable<AppResult<void>> delete_account(Shell& shell, AppState& state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The cloud deletion comes first: if it fails, the command returns here with the vault still
    // unlocked and the local files untouched.
    if (auto deleted =
            co_await account::delete_cloud_account(state.account(), blocking_pool(executor));
        !deleted)
        co_return std::unexpected(AppError::from(std::move(deleted.error())));

    // The cloud account is gone: no window may go on showing a vault over files that
    // are about to be removed, nor sync with the dead account. The full lock sequence
    // disconnects, forgets the configuration, locks and tells every window.
    auto meta = state.account().store().load();
    run_lock_sequence(state, shell);
    // The email was read before the files are removed, as it is the only handle on the keychain
    // entries. Without it, this clean-up is skipped and the files are still removed.
    if (meta && !meta->email.empty()) {
        (void)state.account().secret_keys->remove(meta->email);  // the files go regardless
        (void)state.biometric()->delete_key(os::kKeychainService, meta->email);
    }
    account::remove_local_account_files(state.account());
    co_return AppResult<void>{};
}

// Each row ties a command name to its adapter. The Inject and Arg entries follow the parameter
// order of the function, so changing a signature means changing its row: lock takes the state
// before the shell, while unlock takes the shell first.
std::span<const CommandRow> auth_command_rows() {
    using enum CommandKind;
    // Static, because the returned span only points at the array and must stay valid after the
    // call.
    static constexpr CommandRow kRows[] = {
        {"unlock", Async, true,
         async_command<&unlock, Inject<Shell>, Inject<AppState>,
                       Arg<"password", common::SecretString>,
                       Arg<"secret_key_override", std::optional<common::SecretString>>>},
        {"unlock_with_biometric", Async, true,
         async_command<&unlock_with_biometric, Inject<Shell>, Inject<AppState>>},
        {"setup_biometric", Async, true,
         async_command<&setup_biometric, Inject<AppState>, Arg<"password", common::SecretString>>},
        {"disable_biometric", Sync, true, sync_command<&disable_biometric, Inject<AppState>>},
        {"delete_account", Async, true,
         async_command<&delete_account, Inject<Shell>, Inject<AppState>>},
        {"get_account_info", Async, true, async_command<&get_account_info, Inject<AppState>>},
        {"cloud_reauth_needed", Sync, false, sync_command<&cloud_reauth_needed, Inject<AppState>>},
        {"is_biometric_enabled", Sync, false,
         sync_command<&is_biometric_enabled, Inject<AppState>>},
        {"is_unlocked", Sync, false, sync_command<&is_unlocked, Inject<AppState>>},
        {"lock", Sync, false, sync_command<&lock, Inject<AppState>, Inject<Shell>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

// Maps each field of the answer to its JSON key. The interface reads these keys, so renaming one
// changes what it receives.
constexpr auto json_record(std::type_identity<UnlockResult>) {
    namespace j = common::json;
    return j::record<UnlockResult>("UnlockResult", j::required("success", &UnlockResult::success),
                                   j::required("email", &UnlockResult::email),
                                   j::required("items", &UnlockResult::items),
                                   j::required("folders", &UnlockResult::folders));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::UnlockResult);
