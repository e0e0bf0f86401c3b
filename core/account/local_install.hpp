// The common end of every flow that gets an account's keys from the cloud service
// (registration, sign-in on a new device, recovery, password reset): the vault database,
// "account.json" and the keychain item of the Secret Key are written for that account and
// the session is unlocked with it, as after a password unlock. Nothing here talks to the
// network; the step blocks (PBKDF2, Argon2id, every item decrypted), so callers run it on
// the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "core/account/context.hpp"
#include "core/core_error.hpp"
#include "core/session/v1_key_material.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/secret_key.hpp"

namespace corvane::core::account {

// What happens to an existing "vault.db" before the new one is opened. Both removing modes
// first stop everything of the device's current account (WebSocket, sync configuration,
// session), so that nothing of the old account can sync into or mark the new one.
enum class ReplaceMode { None, LockAndRemove, Remove };

struct LocalInstallRequest {
    std::string email;  // salt of the keys, keychain account name, "email" of the file
    common::SecretString master_password;
    crypto::SecretKey secret_key;
    // Computed from `secret_key` when absent.
    std::optional<common::SecretString> secret_key_display;
    std::vector<std::uint8_t> enc_symmetric_key;  // sealed under the master key
    // Written into "account.json" and, without a prepared key, used to open the symmetric
    // key (refused outside the crypto library's bounds).
    crypto::KdfParams kdf_params;
    // Set: the symmetric key the flow has already opened, so no key derivation runs.
    std::optional<crypto::SymmetricKey> prepared_symmetric_key;
    std::optional<session::V1KeyMaterial> v1_key_material;
    ReplaceMode replace_mode = ReplaceMode::None;
    // The step itself seals the key material into "account.json".
    bool persist_v1_key_material = false;
    // "DB open failed: " (registration, password reset) or "DB open: " (the sign-in
    // flows), followed by the storage error.
    std::string_view db_open_failure_prefix = "DB open failed: ";
};

// The key material of a freshly made key bundle, under the given key generation.
session::V1KeyMaterial bundle_key_material(const crypto::AccountKeys& keys,
                                           std::int32_t key_generation);

// Runs every step in order and stops at the first failure without undoing anything (see
// the failure notes in local_install.cpp). Success leaves the session unlocked with a new
// generation. The prepared keys are wiped when the step ends.
CoreResult<void> install_local_account(const AccountContext& context, AccountHost& host,
                                       LocalInstallRequest request);

// A sign-in's hold on something that may cancel its installation (a passkey ceremony):
// checked before each step, and the installation runs under it, so that a cancellation
// refuses it or rolls it back.
class InstallGuard {
public:
    virtual ~InstallGuard() = default;
    virtual CoreResult<void> ensure() const = 0;
    using Step = std::function<CoreResult<void>(LocalInstallRequest)>;
    virtual CoreResult<void> install(LocalInstallRequest request, const Step& step) const = 0;
};

}  // namespace corvane::core::account
