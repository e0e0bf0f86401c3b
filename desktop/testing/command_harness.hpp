// Runs commands of the program's own table through the dispatcher, as the interface
// reaches them, against an application state in a temporary data folder, on a fake
// clock. A vault database can be opened in the session for the commands that need one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/ws_client.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "desktop/commands/command_rows.hpp"
#include "desktop/ipc/command_table.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/platform/linux_biometric.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/lifecycle_state.hpp"
#include "desktop/state/shortcut_status.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::testing {

class Responder final : public desktop::Responder {
public:
    explicit Responder(std::shared_ptr<std::promise<Answer>> answer) : answer_(std::move(answer)) {}
    void send(Answer answer) noexcept override { answer_->set_value(std::move(answer)); }

private:
    std::shared_ptr<std::promise<Answer>> answer_;
};

class NullShell final : public Shell {
public:
    void emit(std::string_view, std::string) override {}
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void request_exit(int) override {}
};

struct EmittedEvent {
    std::string name;
    std::string payload;
};

// Records every event and lets a test wait for one without sleeping.
class EventShell final : public Shell {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
        changed_.notify_all();
    }
    void emit_to(std::string_view, std::string_view event, std::string payload) override {
        emit(event, std::move(payload));
    }
    void request_exit(int) override {}

    // The payload of the first event of that name (at or after `from`), once it came.
    std::optional<std::string> wait_for(std::string_view name, std::size_t from = 0,
                                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (events_[i].name == name) {
                    found = events_[i].payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<EmittedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
};

// The answer's status and its JSON text.
struct Result {
    AnswerStatus status;
    std::string json;

    bool ok() const { return status == AnswerStatus::Ok; }
    common::json::Value value() const { return common::json::parse(json).value(); }
};

class CommandHarness : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<common::FakeClock>(common::Timestamp{1'700'000'000, 0});
        state_ = std::make_unique<AppState>(dir_, keychain_services(), clock_);
        services_ = std::make_unique<CommandServices>(CommandServices{
            *state_, *state_->auto_lock(), lifecycle_, shortcuts_, shell_, runtime_.executor()});
    }
    void TearDown() override {
        // As the program's shutdown does: the WebSocket client lets go of its connection
        // while the runtime it runs on still exists.
        if (state_) state_->ws_client()->disconnect();
        runtime_.stop();
        state_.reset();
    }

    // No command test reaches the keyring of the person running it: the keychain is in
    // memory, and biometric unlock answers as on this platform unless a test says otherwise.
    virtual KeychainServices keychain_services() {
        return {keychain_, platform::linux_biometric(keychain_)};
    }

    Result run(std::string name, std::string body = "{}") {
        return dispatch(
            std::move(name),
            Body{Body::Kind::Json,
                 common::SecretBytes(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))});
    }
    // The body as raw bytes, as the interface sends a file.
    Result run_raw(std::string name, std::span<const std::uint8_t> bytes) {
        return dispatch(std::move(name), Body{Body::Kind::Raw, common::SecretBytes(bytes)});
    }

    Result dispatch(std::string name, Body body) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation invocation{std::move(name), std::move(body), "main",
                              Reply(std::make_unique<Responder>(promise))};
        Dispatcher dispatcher(table_, *services_);
        EXPECT_TRUE(dispatcher.dispatch(invocation)) << invocation.command << " is not built";
        // Only a guard against a command that never answers: a 25 MiB attachment or an
        // import at its item limit, under the sanitizers on a busy machine, has taken minutes.
        if (future.wait_for(std::chrono::seconds(600)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {AnswerStatus::Error, ""};
        }
        const Answer answer = future.get();
        return {answer.status, std::string(answer.json.view())};
    }

    // An answer that is the error {code, message}.
    void expect_error(const Result& result, std::string_view code, std::string_view message) {
        ASSERT_FALSE(result.ok()) << result.json;
        const auto value = result.value();
        EXPECT_EQ(value["code"].get<std::string>(), code) << result.json;
        EXPECT_EQ(value["message"].get<std::string>(), message) << result.json;
    }

    // One number from the session's open database.
    std::int64_t count(std::string_view sql) {
        return state_->session()
            ->with_db([&](storage::Database& db) {
                return db.query_one(sql, [](const storage::Row& r) { return r.get_int64(0); });
            })
            .value();
    }
    // The rows of every table an import or an item write touches, so that "nothing
    // written" can be checked as such.
    std::vector<std::int64_t> table_counts() {
        return {count("SELECT COUNT(*) FROM vault_items"), count("SELECT COUNT(*) FROM folders"),
                count("SELECT COUNT(*) FROM item_versions"),
                count("SELECT COUNT(*) FROM sync_queue"), count("SELECT COUNT(*) FROM settings")};
    }

    // Opens a fresh vault database in the session; settings need no keys.
    void open_vault() {
        std::array<std::uint8_t, 32> raw{};
        raw.fill(7);
        auto db = storage::Database::open_or_create(
            dir_ / "vault.db",
            crypto::DatabaseKey(crypto::Key32(std::span<const std::uint8_t, 32>(raw))),
            state_->clock());
        ASSERT_TRUE(db) << db.error().message();
        state_->session()->set_db(std::move(*db));
    }
    // A fresh vault, unlocked with a new symmetric key, for the commands that only need an
    // unlocked session.
    void unlock() {
        open_vault();
        auto unlocked = state_->session()->unlock_with_session(
            crypto::UnlockedSession(crypto::SymmetricKey::generate().value()));
        ASSERT_TRUE(unlocked) << unlocked.error().message();
    }

    common::testing::TempDir temp_{"commands"};
    std::filesystem::path dir_ = temp_.path();
    std::shared_ptr<testing::MemoryKeychain> keychain_ =
        std::make_shared<testing::MemoryKeychain>();
    std::shared_ptr<common::FakeClock> clock_;
    LifecycleState lifecycle_;
    GlobalShortcutStatusState shortcuts_;
    NullShell shell_;
    AsyncRuntime runtime_{2, 1};
    std::unique_ptr<AppState> state_;
    std::unique_ptr<CommandServices> services_;
    const CommandTable table_{commands::command_rows()};
};

}  // namespace corvane::desktop::testing
