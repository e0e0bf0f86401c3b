/*
 * Builds the account and the devices that the sync tests run against the in-process service, with
 * real sessions, databases and sync managers. The account makes its keys and registers first; a
 * device then opens its own database, unlocks its session with those shared keys, and has the
 * service create it and issue its tokens. The remaining methods read a device's state back for
 * checks, mostly turning a failure into an empty result, so that tests can compare devices
 * directly.
 */
#include "cloud/client_tests/sync_device.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "core/rest/curl_transport.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/share.hpp"
#include "storage/database.hpp"

namespace corvane::cloud::testing {

using namespace std::chrono_literals;

// The keys are random for each account and given to every device made from it, which is what lets
// one device open the items another has sealed.
SyncAccount::SyncAccount(std::string address)
    : email(std::move(address)), symmetric_key(crypto::SymmetricKey::generate().value()) {
    material.key_generation = 1;
    material.vault_key = crypto::VaultKey::generate().value();
    auto ed = crypto::generate_ed25519_keypair().value();
    auto x = crypto::generate_x25519_keypair().value();
    material.share_ed25519_sk = ed.seed;
    material.share_ed25519_pk = ed.public_key;
    material.share_x25519_sk = x.secret_key;
    material.share_x25519_pk = x.public_key;
}

bool SyncAccount::register_with(TestServer& server) const {
    AccountSpec spec;
    spec.email = email;
    spec.auth_hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Sealed parts no test opens, and the public keys others look up.
    const auto& ed = material.share_ed25519_pk;
    const auto& x = material.share_x25519_pk;
    // Computed from the real public keys, so the registered fingerprint matches them, unlike the
    // filler bytes of the sealed parts.
    const auto fingerprint = crypto::pubkey_fingerprint(ed, x);
    spec.keys =
        AccountKeys{.enc_symmetric_key = Bytes(64, 0x11),
                    .kdf = KdfSettings{"argon2id", 65536, 3, 4},
                    .enc_vault_key = Bytes(64, 0x22),
                    .enc_share_ed25519_sk = Bytes(64, 0x33),
                    .enc_share_x25519_sk = Bytes(64, 0x44),
                    .share_ed25519_pk = Bytes(ed.begin(), ed.end()),
                    .share_x25519_pk = Bytes(x.begin(), x.end()),
                    .share_pubkey_fingerprint = Bytes(fingerprint.begin(), fingerprint.end())};
    return server.create_account(spec);
}

// Each step needs the one before it. If one fails, the constructor returns early without setting
// ready_, and manager or cloud may be left unfilled, so check readiness before using the device.
SyncDevice::SyncDevice(std::string label, const SyncAccount& account, TestServer& server,
                       std::uint8_t key_seed, std::shared_ptr<const common::Clock> clock)
    : name(std::move(label)),
      dir(name),
      session(std::make_shared<core::session::SessionHandle>(std::move(clock))) {
    std::array<std::uint8_t, 32> raw{};
    // Consecutive bytes from the seed, wrapping after 255: seed 5 gives 5, 6, up to 36. The same
    // seed gives the same database key each time.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(key_seed + i);
    const crypto::DatabaseKey key{std::span<const std::uint8_t, 32>(raw)};
    session->set_v1_keys(account.material);
    auto db = storage::Database::open_or_create(dir.path() / "vault.db", key, session->clock());
    if (!db) return;
    session->set_db(std::move(*db));
    if (!session->unlock_with_session(crypto::UnlockedSession(account.symmetric_key))) return;
    manager = core::sync::SyncManager::with_client(
        session, std::make_shared<core::rest::CurlTransport>(
                     core::rest::CurlTransport::Options{.timeout = core::rest::kRuntimeTimeout}));
    auto device = server.create_device(account.email, name);
    if (!device) return;
    cloud = *device;
    ready_ = configure(server);
}

// The version and the session generation are read right at the call, so the configuration is
// refused only if one of them changes in between. It uses the tokens currently in cloud.
bool SyncDevice::configure(TestServer& server) {
    return manager
        ->configure_if_current({.server_url = server.base_url(),
                                .access_token = common::SecretString(cloud.access_token),
                                .refresh_token = common::SecretString(cloud.refresh_token),
                                .device_id = cloud.device_id.to_string()},
                               manager->configuration_version(),
                               session->session_snapshot().generation)
        .has_value();
}

// Sorted so that the lists of two devices can be compared directly. A failed read gives an empty
// list, just like an empty vault.
std::vector<common::Uuid> SyncDevice::item_ids(bool trash) {
    auto rows =
        db([&](storage::Database& d) { return trash ? d.list_deleted_items() : d.list_items(); });
    std::vector<common::Uuid> ids;
    if (rows) {
        for (const auto& r : *rows) ids.push_back(r.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<storage::FolderRecord> SyncDevice::folders() {
    auto listed = db([](storage::Database& d) { return d.list_folders(); });
    auto out = listed ? std::move(*listed) : std::vector<storage::FolderRecord>{};
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    return out;
}

std::optional<vault::VaultItem> SyncDevice::item(const common::Uuid& id) {
    auto found = session->get_item(id);
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::optional<storage::VaultItemRecord> SyncDevice::row(const common::Uuid& id) {
    auto found = db([&](storage::Database& d) { return d.get_item(id); });
    if (!found) return std::nullopt;
    return std::move(*found);
}

// A missing key, a failed decryption and content that does not parse all give nullopt; callers
// cannot tell them apart.
std::optional<vault::VaultItem> SyncDevice::open(
    const std::optional<std::vector<std::uint8_t>>& key, std::span<const std::uint8_t> data) const {
    if (!key) return std::nullopt;
    auto plaintext = session->decrypt_item_payload(std::span<const std::uint8_t>(*key), data);
    if (!plaintext) return std::nullopt;
    auto opened = vault::deserialize(plaintext->span());
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

std::vector<SyncDevice::ConflictSides> SyncDevice::conflicts() {
    std::vector<ConflictSides> out;
    auto listed = manager->list_conflicts();
    if (!listed) return out;
    for (const auto& conflict : *listed) {
        auto id = common::Uuid::parse(conflict.item_id);
        if (!id) continue;
        const auto local = row(*id);
        // The conflict carries the key for its remote side only, so the local side is opened with
        // the key of the current row. Without a row, local stays empty and local_deleted is false.
        std::optional<std::vector<std::uint8_t>> local_key;
        if (local) local_key = local->enc_item_key;
        out.push_back({.id = *id,
                       .local = open(local_key, conflict.local_data),
                       .local_deleted = local && local->deleted,
                       .remote = open(conflict.remote_enc_item_key, conflict.remote_data),
                       .remote_deleted = conflict.remote_deleted});
    }
    return out;
}

// A failed count gives a large number instead of 0, so a check that nothing is pending fails
// rather than passes.
std::uint64_t SyncDevice::pending() { return manager->count_pending_changes().value_or(999'999); }

}  // namespace corvane::cloud::testing
