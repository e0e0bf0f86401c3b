// The service's state in one SQLite file (or in memory for tests): accounts with
// their sealed key material, devices and their hashed tokens, recovery material,
// reset tokens, two-factor codes and each account's vault of sealed items and
// folders. Every method that changes state commits before it returns success,
// so an answer sent after it can never be lost by a crash.
//
// The schema version in "meta" cannot change without a migration: data folders
// of earlier builds must keep opening.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/sqlite.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

using Bytes = std::vector<std::uint8_t>;

struct KdfSettings {
    std::string algorithm;
    std::uint32_t memory_kb = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
};

// The key hierarchy as the account holds it; the service only stores it.
struct AccountKeys {
    Bytes enc_symmetric_key;
    KdfSettings kdf;
    Bytes enc_vault_key;
    Bytes enc_share_ed25519_sk;
    Bytes enc_share_x25519_sk;
    Bytes share_ed25519_pk;
    Bytes share_x25519_pk;
    Bytes share_pubkey_fingerprint;
};

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string auth_verifier;  // the registered doubled hash
    AccountKeys keys;
    std::int32_t key_generation = 1;
    bool email_verified = false;
    std::string verification_code;
    std::int64_t revision = 0;
    bool totp_enabled = false;
    std::int64_t verification_expires_ms = 0;  // the code is void from then on
};

struct Device {
    common::Uuid id;
    std::int64_t account_id = 0;
    std::string name;
    std::string device_type;
    common::Timestamp created_at;
    std::optional<common::Timestamp> last_sync;
    bool revoked = false;
};

struct StoredItem {
    common::Uuid id;
    Bytes data;
    std::optional<Bytes> enc_item_key;
    std::int64_t revision = 0;
    common::Timestamp updated_at;
    bool deleted = false;
    std::optional<common::Uuid> folder_id;
    bool favorite = false;
};

struct StoredFolder {
    common::Uuid id;
    Bytes name;
    std::optional<common::Uuid> parent_id;
    std::int64_t revision = 0;
    common::Timestamp updated_at;
    bool deleted = false;
};

struct RecoveryMaterial {
    std::string auth_verifier;  // the doubled recovery authentication value
    Bytes enc_recovery_key;
    Bytes enc_vault_key;
    Bytes enc_share_ed25519_sk;
    Bytes enc_share_x25519_sk;
};

// Who a valid access token belongs to.
struct Bearer {
    std::int64_t account_id = 0;
    common::Uuid device_id;
    // Whether the access token had been presented before.
    bool used = false;
};

enum class RefreshLookup { Current, Rotated, Unknown };

struct RefreshToken {
    RefreshLookup state = RefreshLookup::Unknown;
    std::int64_t account_id = 0;
    common::Uuid device_id;
    bool device_revoked = false;
};

// A cursor position in the pull order (revision, then the id's 16 bytes).
struct PullCursor {
    std::int64_t revision = 0;
    common::Uuid id;
};

struct PullPage {
    std::vector<StoredItem> items;
    bool has_more = false;
};

struct ItemPush {
    StoredItem item;
    std::int64_t base_revision = 0;
};

struct PushConflict {
    std::size_t change = 0;  // index into the pushed changes
    StoredItem server_item;
};

struct PushOutcome {
    std::vector<common::Uuid> accepted;
    std::vector<PushConflict> conflicts;
    std::int64_t new_revision = 0;
    bool raised = false;  // the revision went up
};

enum class TotpCheck { Valid, Reused, Invalid };

struct TwoFactorState {
    bool enabled = false;
    std::optional<common::Timestamp> confirmed_at;  // none when turned on by the controls
    std::int64_t backup_codes_left = 0;
};

// What one sweep removed.
struct SweepCounts {
    std::int64_t access_tokens = 0;
    std::int64_t refresh_tokens = 0;
    std::int64_t reset_tokens = 0;
    std::int64_t devices = 0;
};

class Store {
public:
    // `path` empty: a private in-memory database.
    static DbResult<std::unique_ptr<Store>> open(const std::filesystem::path& path);

    // A route family's own tables: runs the steps not yet run for `family`, in
    // one transaction, and records how many ran. Refuses a folder in which more
    // steps ran than this build knows (a newer build's data).
    DbResult<> add_tables(std::string_view family, std::span<const char* const> steps);
    // For the families' own statements on their tables.
    Connection& connection() { return *db_; }
    // The database file; empty when the store is in memory.
    const std::filesystem::path& path() const { return path_; }

    // Accounts. create_account gives nullopt when the e-mail is taken.
    DbResult<std::optional<std::int64_t>> create_account(const Account& account,
                                                         common::Timestamp now);
    DbResult<std::optional<Account>> account_by_email(std::string_view email);
    DbResult<std::optional<Account>> account_by_id(std::int64_t id);
    // The vault's revision alone, for the pull that needs nothing else of the account.
    DbResult<std::optional<std::int64_t>> revision(std::int64_t account_id);
    DbResult<> delete_account(std::int64_t id);
    DbResult<> set_verification(std::int64_t id, bool verified, std::string_view code,
                                std::int64_t expires_ms);
    DbResult<> set_key_generation(std::int64_t id, std::int32_t generation);
    // Recovery: a new verifier and sealed keys under the same public keys, key
    // generation and vault; every device is signed out.
    DbResult<> replace_credentials(std::int64_t id, std::string_view auth_verifier,
                                   const AccountKeys& keys);
    // Reset: a whole new hierarchy and the generation raised; the vault wiped
    // unless kept, the recovery material (sealed under the old keys) and the
    // reset tokens dropped, every device signed out. Gives the new generation.
    DbResult<std::int32_t> reset_account(std::int64_t id, std::string_view auth_verifier,
                                         const AccountKeys& keys, bool keep_vault);
    // A master password change: the verifier, the sealed keys above the vault key and
    // the costs replaced and the generation raised, only while the verifier is still
    // `expected_verifier` (none otherwise, and nothing changed); the public keys, the
    // recovery material and the vault stay; every device is signed out. Gives the new
    // generation.
    DbResult<std::optional<std::int32_t>> change_master_password(std::int64_t id,
                                                                 std::string_view expected_verifier,
                                                                 std::string_view auth_verifier,
                                                                 const AccountKeys& keys);
    DbResult<std::int64_t> count_live_items(std::int64_t account_id);
    DbResult<std::int64_t> count_devices(std::int64_t account_id);

    // Devices and tokens. Tokens are stored only as hashes.
    DbResult<> create_device(const Device& device, std::string_view access_hash,
                             std::int64_t access_expires_ms, std::string_view refresh_hash);
    DbResult<std::optional<Device>> device(const common::Uuid& id);
    DbResult<std::vector<Device>> live_devices(std::int64_t account_id);
    DbResult<bool> rename_device(std::int64_t account_id, const common::Uuid& id,
                                 std::string_view name);
    // Marks the device revoked and drops its tokens; false when the account has
    // no such live device.
    DbResult<bool> revoke_device(std::int64_t account_id, const common::Uuid& id);
    DbResult<std::optional<Bearer>> bearer(std::string_view access_hash, std::int64_t now_ms);
    // Records an access token's first use: it shows that the refresh answering it arrived.
    DbResult<> mark_access_used(std::string_view access_hash);
    DbResult<RefreshToken> refresh_token(std::string_view refresh_hash);
    // Retires the presented token (stamped `now_ms`) and installs the next pair,
    // in one transaction.
    DbResult<bool> rotate_refresh(std::string_view old_hash, const common::Uuid& device_id,
                                  std::string_view new_refresh_hash, std::string_view access_hash,
                                  std::int64_t access_expires_ms, std::int64_t now_ms);
    // A retired token presented again, the first time since its rotation, while that
    // rotation happened at or after `retired_since_ms` and neither the refresh token nor
    // the access token it was rotated to has been used: its answer was lost. That successor and its
    // access token go and the next pair takes their place, in one transaction. False (nothing
    // changed) when any of it does not hold.
    DbResult<bool> retry_rotation(std::string_view old_hash, const common::Uuid& device_id,
                                  std::string_view new_refresh_hash, std::string_view access_hash,
                                  std::int64_t access_expires_ms, std::int64_t retired_since_ms);
    DbResult<> expire_access_tokens(std::int64_t now_ms);
    // Removes expired access and reset tokens, refresh tokens retired at or
    // before `retired_before_ms`, and revoked devices.
    DbResult<SweepCounts> sweep(std::int64_t now_ms, std::int64_t retired_before_ms);
    DbResult<bool> drop_refresh_token(std::string_view refresh_hash);
    DbResult<> touch_last_sync(const common::Uuid& device_id, common::Timestamp when);
    // Many devices' stamps in one transaction (one disk sync).
    DbResult<> touch_last_sync(std::span<const std::pair<common::Uuid, common::Timestamp>> stamps);

    // The second factor. The control API's fixed codes (`set_totp`) and the
    // authenticator set up through the service live side by side; backup codes
    // of either are kept only as hashes, and every code is taken once.
    DbResult<> set_totp(std::int64_t account_id, bool enabled,
                        const std::vector<std::string>& valid_codes,
                        const std::vector<std::string>& backup_codes);
    // Turns the second factor on with `secret`, whose code of `proven_step`
    // confirmed it, and the backup codes, replacing whatever was there.
    DbResult<> enable_two_factor(std::int64_t account_id, std::span<const std::uint8_t> secret,
                                 std::int64_t proven_step, common::Timestamp now,
                                 const std::vector<std::string>& backup_codes);
    // A rotation's new authenticator in place of the old; the backup codes stay.
    DbResult<> replace_totp_secret(std::int64_t account_id, std::span<const std::uint8_t> secret,
                                   std::int64_t proven_step, common::Timestamp now);
    DbResult<> replace_backup_codes(std::int64_t account_id,
                                    const std::vector<std::string>& backup_codes);
    DbResult<> disable_two_factor(std::int64_t account_id);
    DbResult<TwoFactorState> two_factor_state(std::int64_t account_id);
    // An authenticator code of the drift window around `unix_seconds` not taken
    // before, a fixed code or an unused backup code; taken when valid.
    DbResult<TotpCheck> use_totp_code(std::int64_t account_id, std::string_view code,
                                      std::int64_t unix_seconds);

    // Recovery material and reset tokens.
    DbResult<> set_recovery(std::int64_t account_id, const RecoveryMaterial& material);
    DbResult<std::optional<RecoveryMaterial>> recovery(std::int64_t account_id);
    DbResult<> add_reset_token(std::int64_t account_id, std::string_view token_hash,
                               std::int64_t expires_ms);
    // The account of a reset token that is not expired.
    DbResult<std::optional<std::int64_t>> reset_token_account(std::string_view token_hash,
                                                              std::int64_t now_ms);
    DbResult<> drop_reset_token(std::string_view token_hash);

    // The vault.
    DbResult<std::optional<StoredItem>> item(std::int64_t account_id, const common::Uuid& id);
    // At most `limit` items; fewer once their sealed bytes reach `max_bytes`.
    DbResult<PullPage> pull_items(std::int64_t account_id, std::int64_t since,
                                  const std::optional<PullCursor>& after, std::size_t limit,
                                  std::size_t max_bytes);
    // The same page handed to `take` an item at a time as its row is read, so
    // that a caller writing the page out never holds all its items; true when
    // another page follows. An error of `take` ends the reading with it.
    DbResult<bool> read_pull_page(std::int64_t account_id, std::int64_t since,
                                  const std::optional<PullCursor>& after, std::size_t limit,
                                  std::size_t max_bytes,
                                  const std::function<DbResult<>(StoredItem&&)>& take);
    DbResult<std::vector<StoredFolder>> folders_since(std::int64_t account_id, std::int64_t since);
    // One push in one transaction. An item is accepted when the service has no
    // version of it or the change was made on the current one; every folder is
    // accepted (last writer wins). When anything is accepted the account's
    // revision rises by one and every accepted record carries it. The pushing
    // device's last sync is stamped either way.
    // `force` skips the conflict check; `device` (when given) gets its last sync.
    DbResult<PushOutcome> apply_push(std::int64_t account_id,
                                     const std::optional<common::Uuid>& device,
                                     common::Timestamp now, const std::vector<ItemPush>& items,
                                     std::vector<StoredFolder> folders, bool force = false);
    DbResult<std::vector<StoredItem>> all_items(std::int64_t account_id);
    DbResult<std::vector<StoredFolder>> all_folders(std::int64_t account_id);

private:
    explicit Store(std::unique_ptr<Connection> connection) : db_(std::move(connection)) {}
    DbResult<> migrate();
    DbResult<std::optional<Account>> read_account(StatementUse& statement);
    DbResult<> revoke_all_devices(std::int64_t account_id);
    DbResult<> write_codes(std::int64_t account_id, std::int64_t kind,
                           const std::vector<std::string>& codes);
    DbResult<> write_totp(std::int64_t account_id, bool enabled,
                          std::optional<std::span<const std::uint8_t>> secret,
                          std::int64_t last_step, std::optional<common::Timestamp> confirmed_at);
    DbResult<> write_item(std::int64_t account_id, const StoredItem& item);
    // A current refresh token and its access token for the device, inside the caller's
    // transaction.
    DbResult<> insert_token_pair(const common::Uuid& device_id, std::string_view refresh_hash,
                                 std::string_view access_hash, std::int64_t access_expires_ms);
    DbResult<> write_folder(std::int64_t account_id, const StoredFolder& folder);

    std::unique_ptr<Connection> db_;
    std::filesystem::path path_;
};

}  // namespace corvane::cloud
