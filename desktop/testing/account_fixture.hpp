// Desktop clients against the cloud service in-process: each client has its own data
// folder, in-memory keychain and application state, and runs commands through the
// program's own table and dispatcher, as the interface reaches them. The built-in API base
// is pointed at the test service.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/test_server.hpp"
#include "common/json/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/account/cloud_session.hpp"
#include "core/account/local_install.hpp"
#include "core/rest/api_base.hpp"
#include "crypto/kdf_costs.hpp"
#include "desktop/commands/account_host.hpp"
#include "desktop/commands/command_rows.hpp"
#include "desktop/ipc/command_table.hpp"
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/lifecycle_state.hpp"
#include "desktop/state/shortcut_status.hpp"
#include "desktop/testing/memory_keychain.hpp"

namespace corvane::desktop::account_testing {

class RecordingShell final : public Shell {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, std::move(payload));
    }
    void emit_to(std::string_view, std::string_view event, std::string payload) override {
        emit(event, std::move(payload));
    }
    void request_exit(int) override {}

    std::size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [name, payload] : events_) n += name == event ? 1U : 0U;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

class Responder final : public desktop::Responder {
public:
    explicit Responder(std::shared_ptr<std::promise<Answer>> answer) : answer_(std::move(answer)) {}
    void send(Answer answer) noexcept override { answer_->set_value(std::move(answer)); }

private:
    std::shared_ptr<std::promise<Answer>> answer_;
};

struct Result {
    AnswerStatus status = AnswerStatus::Error;
    std::string json;

    bool ok() const { return status == AnswerStatus::Ok; }
    common::json::Value value() const { return common::json::parse(json).value(); }
    std::string code() const { return value().at("code").get<std::string>(); }
    std::string message() const { return value().at("message").get<std::string>(); }
};

// One installation of the program.
struct Client {
    explicit Client(std::string_view name) : home("account-" + std::string(name)) {}

    common::testing::TempDir home;
    std::filesystem::path dir = home.file("io.tervik.corvane");
    std::shared_ptr<testing::MemoryKeychain> keychain;
    // Starts at the real time, since the service it talks to runs on that; moved by hand.
    std::shared_ptr<common::FakeClock> clock =
        std::make_shared<common::FakeClock>(common::SystemClock().now());
    std::unique_ptr<AppState> state;
    RecordingShell shell;
    LifecycleState lifecycle;
    GlobalShortcutStatusState shortcuts;
    std::unique_ptr<CommandServices> services;
};

class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cheap key derivations: these tests are about the flows; those about the costs
        // restore the shipped ones.
        crypto::set_account_costs_for_testing(crypto::KdfParams{
            .algorithm = "argon2id", .memory_kb = 64, .iterations = 1, .parallelism = 1});
        server_ = std::make_unique<cloud::TestServer>();
        ::setenv(std::string(core::rest::kApiBaseVariable).c_str(), server_->base_url().c_str(), 1);
    }
    void TearDown() override {
        for (auto& client : clients_) client->state->shutdown();
        // Tasks still pending (the periodic sync, the notification listener) are destroyed
        // with the runtime and may release what the states own: the states go after it.
        runtime_.reset();
        for (auto& client : clients_) {
            client->services.reset();
            client->state.reset();
        }
        ::unsetenv(std::string(core::rest::kApiBaseVariable).c_str());
        server_.reset();
        crypto::set_account_costs_for_testing(std::nullopt);
    }

    // A fresh install whose data folder does not exist yet.
    Client& new_client(std::string_view name) {
        auto client = std::make_unique<Client>(name);
        client->keychain = std::make_shared<testing::MemoryKeychain>();
        client->state = std::make_unique<AppState>(
            client->dir, KeychainServices{.keychain = client->keychain, .biometric = nullptr},
            client->clock);
        client->services = std::make_unique<CommandServices>(
            CommandServices{*client->state, *client->state->auto_lock(), client->lifecycle,
                            client->shortcuts, client->shell, runtime_->executor()});
        clients_.push_back(std::move(client));
        return *clients_.back();
    }

    Result run(Client& client, std::string name, const common::json::Value& args) {
        return run(client, std::move(name), common::json::dump(args));
    }
    Result run(Client& client, std::string name, std::string body = "{}") {
        return wait(start(client, std::move(name), std::move(body)));
    }

    // Dispatches the command and returns at once; `wait` gives its answer.
    std::future<Answer> start(Client& client, std::string name, std::string body = "{}") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation invocation{
            std::move(name),
            Body{Body::Kind::Json,
                 common::SecretBytes(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))},
            "main", Reply(std::make_unique<Responder>(promise))};
        Dispatcher dispatcher(table_, *client.services);
        EXPECT_TRUE(dispatcher.dispatch(invocation)) << invocation.command << " is not built";
        return future;
    }

    // The local installation as the account flows run it, outside any command.
    AppResult<void> install(Client& client, core::account::LocalInstallRequest request) {
        ShellAccountHost host(client.shell, *client.state, runtime_->executor());
        return commands::from_core(core::account::install_local_account(client.state->account(),
                                                                        host, std::move(request)));
    }

    // The sign-in of `client`'s unlocked vault with what was already derived, as the
    // account flows run it after their commit.
    core::CoreResult<core::account::SignedIn> sign_in(Client& client, std::string base,
                                                      std::string email, crypto::Key32 auth_hash,
                                                      crypto::MasterKey master_key) {
        auto host =
            std::make_shared<ShellAccountHost>(client.shell, *client.state, runtime_->executor());
        auto future = boost::asio::co_spawn(
            runtime_->executor(),
            core::account::sign_in(client.state->account(), *host,
                                   commands::blocking_pool(runtime_->executor()), std::nullopt,
                                   std::move(base), std::move(email), std::move(auth_hash),
                                   std::move(master_key)),
            boost::asio::use_future);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return future.get();
    }

    static Result wait(std::future<Answer> future) {
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        const Answer answer = future.get();
        return {answer.status, std::string(answer.json.view())};
    }

    std::unique_ptr<cloud::TestServer> server_;
    std::unique_ptr<AsyncRuntime> runtime_ = std::make_unique<AsyncRuntime>(2, 1);
    std::vector<std::unique_ptr<Client>> clients_;
    const CommandTable table_{commands::command_rows()};
};

}  // namespace corvane::desktop::account_testing
