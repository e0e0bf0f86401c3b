// One installation signed in to the service in-process, for the sync engine's tests
// and benchmarks: its own vault file, unlocked session and sync manager, configured
// as a device of a shared account, with the few reads the checks need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/test_server.hpp"
#include "common/testing/temp_dir.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/keys.hpp"
#include "storage/folders.hpp"
#include "vault/item.hpp"

namespace corvane::cloud::testing {

// The account's keys, as a registration would have made them; each account has its
// own, so that two of them can share with each other.
struct SyncAccount {
    explicit SyncAccount(std::string email = "sync@example.com");
    // Creates the account on the service (auth hash of 64 zeros' worth of hex), with
    // the sharing public keys and their fingerprint published as a registration would.
    bool register_with(TestServer& server) const;

    std::string email;
    crypto::SymmetricKey symmetric_key;
    core::session::V1KeyMaterial material;
};

class SyncDevice {
public:
    // `key_seed` makes the device's own database key; the session reads `clock`.
    SyncDevice(
        std::string name, const SyncAccount& account, TestServer& server, std::uint8_t key_seed,
        std::shared_ptr<const common::Clock> clock = std::make_shared<common::SystemClock>());

    // Installed at construction; false when the vault or the device could not be set up.
    bool ready() const { return ready_; }
    // Configures the manager afresh with the device's tokens (after a clear).
    bool configure(TestServer& server);

    template <class Body>
    auto db(Body&& body) {
        return session->with_db(std::forward<Body>(body));
    }
    // Live or trashed item ids, sorted.
    std::vector<common::Uuid> item_ids(bool trash);
    // Live folders, sorted by id.
    std::vector<storage::FolderRecord> folders();
    // As the vault shows it, live or trashed; none without a row or when it does not open.
    std::optional<vault::VaultItem> item(const common::Uuid& id);
    std::optional<storage::VaultItemRecord> row(const common::Uuid& id);
    // Sealed item bytes opened with this vault's keys; none when they do not open.
    std::optional<vault::VaultItem> open(const std::optional<std::vector<std::uint8_t>>& key,
                                         std::span<const std::uint8_t> data) const;
    // Both sides of each stored conflict, as far as they open.
    struct ConflictSides {
        common::Uuid id;
        std::optional<vault::VaultItem> local;
        bool local_deleted = false;
        std::optional<vault::VaultItem> remote;
        bool remote_deleted = false;
    };
    std::vector<ConflictSides> conflicts();
    std::uint64_t pending();

    std::string name;
    common::testing::TempDir dir;
    std::shared_ptr<core::session::SessionHandle> session;
    std::shared_ptr<core::sync::SyncManager> manager;
    DeviceSession cloud;
    bool online = true;

private:
    bool ready_ = false;
};

}  // namespace corvane::cloud::testing
