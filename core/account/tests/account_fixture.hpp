// The account protocols against the cloud service in-process on 127.0.0.1 (the built-in
// API base pointed at it), with no program around them: each device has its own data
// folder, vault session, transport and sync manager, a keychain in memory and a host that
// records what a protocol asked the program to do. The derivations are counted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cloud/client_tests/sync_device.hpp"
#include "cloud/test_server.hpp"
#include "common/encoding.hpp"
#include "core/account/account_store.hpp"
#include "core/account/context.hpp"
#include "core/account/password_change.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/curl_transport.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/kdf.hpp"
#include "crypto/kdf_costs.hpp"
#include "crypto/key_hierarchy.hpp"

namespace corvane::core::account::testing {

// A keychain in memory: its items, the key held for one session, and a failure that makes
// it unreachable.
class MemorySecretKeys final : public SecretKeySource {
public:
    // An unreachable keychain is a successful answer with keychain_failure set, not an error of
    // the call, and it hides stored items. A missing item gives an answer with both fields empty,
    // so the caller can tell the two apart.
    std::expected<StoredSecretKey, std::string> read(std::string_view email) const override {
        std::lock_guard lock(mutex_);
        if (failure_) return StoredSecretKey{.key = std::nullopt, .keychain_failure = failure_};
        const auto it = items_.find(std::string(email));
        if (it == items_.end()) return StoredSecretKey{};
        return StoredSecretKey{.key = common::SecretString(it->second), .keychain_failure = {}};
    }
    // Unlike read, this looks past a failed keychain: the items are skipped, but the held key can
    // still answer. With no failure, a stored item wins over the held key for the same email.
    std::expected<std::optional<common::SecretString>, std::string> find(
        std::string_view email, std::uint64_t session_generation) const override {
        std::lock_guard lock(mutex_);
        if (!failure_) {
            if (const auto it = items_.find(std::string(email)); it != items_.end())
                return common::SecretString(it->second);
        }
        // Both the email and the generation must match. A key held for generation 4 is not given
        // to generation 5, even for the same account.
        if (held_ && held_email_ == email && held_generation_ == session_generation) return *held_;
        return std::nullopt;
    }
    // While a failure is set nothing is written, so an item stored earlier keeps its old value.
    // Otherwise the item for this email is replaced.
    std::expected<void, std::string> store(std::string_view email,
                                           std::string_view display) override {
        std::lock_guard lock(mutex_);
        if (failure_) return std::unexpected("Keychain store failed: " + *failure_);
        items_[std::string(email)] = std::string(display);
        return {};
    }
    // There is one slot: holding a second key drops the first, whatever its email or generation.
    // The failure is not consulted, so a key can be held exactly when store refuses it.
    void hold(std::string_view email, std::uint64_t session_generation,
              const common::SecretString& display) override {
        std::lock_guard lock(mutex_);
        held_email_ = std::string(email);
        held_generation_ = session_generation;
        held_ = display;
    }
    // This succeeds for a missing item and also while a failure is set. The held key stays, so
    // find may still answer for its session after the item is gone.
    std::expected<void, std::string> remove(std::string_view email) override {
        std::lock_guard lock(mutex_);
        items_.erase(std::string(email));
        return {};
    }

    // Items are kept while the failure is set, and passing nullopt makes them readable again. One
    // test can therefore take the keychain away and give it back.
    void fail_with(std::optional<std::string> failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // Reads the stored item without regard to the failure, so a test can check what the keychain
    // holds while the protocols see it as unreachable.
    std::optional<std::string> item(std::string_view email) const {
        std::lock_guard lock(mutex_);
        const auto it = items_.find(std::string(email));
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

private:
    // Mutable because the const readers lock it too. A test's thread and the pool's threads may
    // reach the same keychain.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    std::optional<std::string> failure_;
    // The email and generation have a meaning only once held_ has a value; find tests held_ first.
    std::string held_email_;
    std::uint64_t held_generation_ = 0;
    std::optional<common::SecretString> held_;
};

// The copy a change writes back when it cannot finish.
// A plain verified copy beside the live files.
class CopySnapshot final : public SafetySnapshot {
public:
    std::expected<void, std::string> take(storage::Database& database,
                                          const std::filesystem::path& data_dir) const override {
        // One a killed change left behind is replaced, as the program's own snapshot does.
        std::error_code error;
        // Removing a file that is not there sets no error, so a first snapshot passes here as
        // well.
        std::filesystem::remove(data_dir / "vault.db.bak", error);
        if (error) return std::unexpected(error.message());
        if (auto copied = database.backup_to(data_dir / "vault.db.bak"); !copied)
            return std::unexpected(copied.error().message());
        // The account file is copied only after the database copy succeeded, and an existing copy
        // is overwritten. Success therefore means that both files were written by this call.
        std::filesystem::copy_file(data_dir / "account.json", data_dir / "account.json.bak",
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) return std::unexpected(error.message());
        return {};
    }
    // Copies back instead of renaming, so the two .bak files remain afterwards and the call can be
    // repeated.
    std::expected<void, std::string> write_back(
        const std::filesystem::path& data_dir) const override {
        std::error_code error;
        std::filesystem::copy_file(data_dir / "vault.db.bak", data_dir / "vault.db",
                                   std::filesystem::copy_options::overwrite_existing, error);
        // The account file follows only if the vault was written back. Both copies share one error
        // variable, so the second must not run after a failure, or it would overwrite the first
        // error.
        if (!error)
            std::filesystem::copy_file(data_dir / "account.json.bak", data_dir / "account.json",
                                       std::filesystem::copy_options::overwrite_existing, error);
        if (error) return std::unexpected(error.message());
        return {};
    }
    // These must stay the names that take writes and write_back reads. The list is given whether
    // or not the files exist.
    std::vector<std::filesystem::path> files(const std::filesystem::path& data_dir) const override {
        return {data_dir / "vault.db.bak", data_dir / "account.json.bak"};
    }
};

// Records what a protocol asked for; stopping an account and a refused session do what
// the program's own steps do to the session and the sync manager.
class RecordingHost final : public AccountHost {
public:
    explicit RecordingHost(const AccountContext& context) : context_(context) {}

    // The sync manager is cleared before the session it was built on is locked; the destructor of
    // Device keeps the same order.
    void stop_current_account() override {
        record("stop");
        context_.sync->clear();
        context_.session->lock();
    }
    void key_material_ready() override { record("key_material_ready"); }
    void start_cloud_session(std::string_view server_url) override {
        // The address is part of the recorded text, so count("start") does not find this call; a
        // test has to pass "start " followed by the full URL.
        record("start " + std::string(server_url));
    }
    // The error is not looked at: the answer is false whatever the service said, and the record
    // shows only that the question was asked.
    bool first_sync_refused(const CoreError&) override {
        record("first_sync_refused");
        return false;
    }
    void sync_state_changed() override { record("sync_state"); }
    // Only the sync manager is cleared here. The session is not locked, in contrast to
    // stop_current_account.
    void cloud_reauth_required() override {
        record("reauth");
        context_.sync->clear();
    }
    void cloud_session_replaced() override {
        record("replaced");
        context_.sync->clear();
    }
    void second_factor_needed() override { record("second_factor"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Compares whole entries, not prefixes, and gives 0 for a call that never came.
    std::size_t count(std::string_view call) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c == call ? 1U : 0U;
        return n;
    }

private:
    // The lock covers only the append and is released before the caller goes on to the sync
    // manager or session, so no foreign code runs under it.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    // Refers to the device's own context, which is still empty when the host is built and is
    // filled in the body of Device's constructor. A reference sees the filled context; a copy
    // taken here would not.
    const AccountContext& context_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// One installation: its data folder, session (reading `clock`), transport, sync manager
// and keychain, and a count of the master-key derivations its protocols ran.
struct Device {
    // The clock can be replaced, so a test about time can hand in one it controls; new_device uses
    // the default system clock.
    explicit Device(std::string_view name, std::shared_ptr<const common::Clock> clock =
                                               std::make_shared<common::SystemClock>())
        : dir(name),
          keys(std::make_shared<MemorySecretKeys>()),
          derivations(std::make_shared<std::atomic<int>>(0)) {
        // The same session goes into the context and into the sync manager, so locking it through
        // the context also reaches what the sync manager works on.
        auto session = std::make_shared<session::SessionHandle>(std::move(clock));
        // The protocols get this transport with the application timeout, while the sync manager
        // gets a second one of its own with the runtime timeout.
        auto transport = std::make_shared<rest::CurlTransport>(
            rest::CurlTransport::Options{.timeout = rest::kApplicationTimeout});
        context = AccountContext{
            .data_dir = dir.path() / "io.tervik.corvane",
            .session = session,
            .transport = transport,
            .sync = sync::SyncManager::with_client(
                session, std::make_shared<rest::CurlTransport>(
                             rest::CurlTransport::Options{.timeout = rest::kRuntimeTimeout})),
            .secret_keys = keys,
            .backup_lock = std::make_shared<common::async::AsyncMutex>(),
            .password_change = std::make_shared<PasswordChangeGuard>(),
            .derive_master_key = [count = derivations, derive = default_master_key_derivation()](
                                     std::string_view password, const crypto::SecretKey& secret_key,
                                     std::string_view email, const crypto::KdfParams& params) {
                // Counted before deriving, so an attempt that fails counts too. The counter is
                // captured as a shared pointer and is atomic, so copies of this function may run
                // on pool threads and add to the same number.
                ++*count;
                return derive(password, secret_key, email, params);
            }};
    }
    // Runs while the members still exist: sync is cleared first, then the session is locked,
    // before the context and the folder are destroyed.
    ~Device() {
        context.sync->clear();
        context.session->lock();
    }
    // A copy's host would still refer to the context of the device it was copied from, so copying
    // is ruled out.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    AccountStore store() const { return context.store(); }

    // Declared first and so destroyed last: the context, whose data folder lies inside this one,
    // is gone before it.
    common::testing::TempDir dir;
    std::shared_ptr<MemorySecretKeys> keys;
    std::shared_ptr<std::atomic<int>> derivations;
    AccountContext context;
    // Must stay below context, since it binds a reference to that member and must be destroyed
    // before it.
    RecordingHost host{context};
};

// The interface's code for an error, as the program sorts it (AppError::from).
inline std::string code_name(const CoreError& error) {
    using Kind = CoreError::Kind;
    // There is no default branch, so a compiler that checks switches over enums can point out a
    // new kind that is not sorted here.
    switch (error.kind()) {
        // Three kinds share one code: a failed decryption looks the same to the interface as a
        // wrong password.
        case Kind::Decryption:
        case Kind::InvalidMasterPassword:
        case Kind::WrongPassword:
            return "wrong_password";
        case Kind::DatabaseCorrupted:
        case Kind::DatabaseError:
            return "database_error";
        case Kind::Network:
        case Kind::ServerUnreachable:
        case Kind::NetworkFailure:
            return "network_error";
        case Kind::AuthRequest:
            return "auth_request";
        case Kind::SyncConflict:
            return "sync_conflict";
        case Kind::AuthExpired:
        case Kind::SessionExpired:
            return "auth_expired";
        case Kind::KeyGenerationMismatch:
        case Kind::ReauthRequired:
            return "reauth_required";
        case Kind::ItemNotFound:
        case Kind::NotFound:
            return "not_found";
        case Kind::InvalidInput:
        case Kind::InvalidArgument:
            return "invalid_input";
        case Kind::NotUnlocked:
        case Kind::SessionLocked:
            return "session_locked";
        case Kind::TwoFactorRequired:
            return "two_factor_required";
        case Kind::RateLimited:
            return "rate_limited";
        case Kind::RestartRequired:
            return "restart_required";
        case Kind::KeyMaterialInvalid:
            return "key_material_invalid";
        case Kind::SecretKeyNotFound:
            return "secret_key_not_found";
        // These kinds have no code of their own. They are listed by name and leave the switch, so
        // WeakPassword, for example, comes out as "internal".
        case Kind::KeyDerivation:
        case Kind::MigrationFailed:
        case Kind::DuplicateItem:
        case Kind::WeakPassword:
        case Kind::InvalidRecoveryCode:
        case Kind::RecoveryCodeExpired:
        case Kind::Other:
            break;
    }
    return "internal";
}

// The interface's message: the service's code for auth_request, the display text else.
inline std::string interface_message(const CoreError& error) {
    return error.kind() == CoreError::Kind::AuthRequest ? error.text() : error.message();
}

inline constexpr char kPassword[] = "correct horse battery staple";
inline constexpr char kEmail[] = "ada@example.com";

// Cheap Argon2id costs: the tests are about the flows, not the derivation.
inline crypto::KdfParams quick_params() { return core::testing::small_params(); }

// One service and as many devices as a test creates. The API base variable and the derivation
// costs are set for the whole process, so tests of this kind must not run side by side in one
// process.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every derivation cheap; the tests about the costs restore the shipped ones.
        crypto::set_account_costs_for_testing(quick_params());
        // The server must be up before the variable is set, because its base URL is asked from the
        // running object. Devices created later in the test then talk to it.
        server_ = std::make_unique<cloud::TestServer>();
        ::setenv(std::string(rest::kApiBaseVariable).c_str(), server_->base_url().c_str(), 1);
    }
    void TearDown() override {
        // The devices go first, so their sync managers are cleared while the service still exists.
        devices_.clear();
        ::unsetenv(std::string(rest::kApiBaseVariable).c_str());
        server_.reset();
        // Lifts the cheap costs again, so a later test in this process does not inherit them.
        crypto::set_account_costs_for_testing(std::nullopt);
    }

    Device& new_device(std::string_view name) {
        // Held by pointer because a Device can be neither copied nor moved, and so that references
        // given out earlier stay valid when the vector grows. They end with TearDown.
        devices_.push_back(std::make_unique<Device>(name));
        return *devices_.back();
    }

    // Runs a protocol to its end on an executor of this thread, its blocking steps on the
    // pool.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        boost::asio::io_context io;
        // An optional, so T needs no default constructor; the coroutine fills it when the protocol
        // ends.
        std::optional<T> out;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
            boost::asio::detached);
        // Blocks until the context has no work left. The coroutine captures locals of this
        // function by reference, which is sound only because the function does not return before
        // that.
        io.run();
        // Comes before io leaves scope, since it still needs the context; the result is already in
        // out.
        common::async::wait_for_blocking_tasks(io);
        return std::move(*out);
    }

    // The account at the service and in `device`'s data folder, as a sign-in on that
    // device would have left it (its keys sealed into the account file, the Secret Key in
    // the keychain); the vault file is made by the first unlock.
    crypto::RegistrationBundle make_account(Device& device,
                                            crypto::KdfParams params = quick_params()) {
        // The bundle is the single source for both sides: the service's record and the device's
        // files are made from it, so their keys agree.
        auto bundle = crypto::register_account(kPassword, kEmail, params).value();
        EXPECT_TRUE(server_->create_account(cloud::registered_account(kEmail, bundle)));
        const auto& keys = bundle.account_keys;
        // Must use the same password, Secret Key, email and costs as the registration above. With
        // any of them changed the derived key would differ and the symmetric key would not open on
        // the next line.
        const auto master = crypto::derive_master_key_with_params(
            kPassword, bundle.secret_key.bytes(), kEmail, params);
        auto symmetric = crypto::SymmetricKey::decrypt_with(*master, bundle.enc_symmetric_key);
        session::V1KeyMaterial material;
        // A new account starts at generation 1.
        material.key_generation = 1;
        material.vault_key = keys.vault_key;
        material.share_ed25519_sk = keys.share_ed25519_sk;
        material.share_x25519_sk = keys.share_x25519_sk;
        material.share_ed25519_pk = keys.share_ed25519_pk;
        material.share_x25519_pk = keys.share_x25519_pk;
        // A separate session does the sealing, so the device's own session is never unlocked here
        // and the test starts from a locked device. Only the clock is shared.
        session::SessionHandle sealer(device.context.session->clock());
        sealer.set_v1_keys(std::move(material));
        // The database lives in memory, so sealing leaves no vault file in the device's folder.
        auto scratch =
            storage::Database::open_or_create(":memory:", crypto::DatabaseKey(), sealer.clock());
        sealer.set_db(std::move(*scratch));
        // The key material and database are in place before this unlock, and the export below
        // needs the unlocked session to seal the material. The symmetric key is moved in and must
        // not be used afterwards.
        EXPECT_TRUE(sealer.unlock_with_session(crypto::UnlockedSession(std::move(*symmetric))));
        auto sealed = sealer.export_encrypted_v1_key_material();

        AccountMeta meta;
        // Two layers are unwrapped: the call's result and the optional value inside it.
        meta.enc_v1_key_material = std::move(**sealed);
        meta.email = kEmail;
        meta.enc_symmetric_key = bundle.enc_symmetric_key;
        // The costs saved must be those the symmetric key was sealed under. A sign-in derives from
        // this record, and other costs would give a key that cannot open it.
        meta.kdf_params = params;
        meta.created_at = "2024-01-01T00:00:00Z";
        EXPECT_TRUE(device.store().save(meta));
        // Stored as display text under the email that the account file names, so a protocol that
        // looks the key up by that email finds it.
        EXPECT_TRUE(device.keys->store(kEmail, bundle.secret_key.to_display_string().view()));
        return bundle;
    }

    std::unique_ptr<cloud::TestServer> server_;
    boost::asio::thread_pool pool_{2};
    // Declared after the server and the pool, so any devices still present are destroyed before
    // both.
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace corvane::core::account::testing
