// Two devices of one account against the service in-process, with the async runtime
// and the blocking pool the sync engine runs on: the fixture of the sync cycle's
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client_tests/sync_device.hpp"
#include "cloud/test_server.hpp"
#include "common/time.hpp"
#include "core/sync/sync_cycle.hpp"
#include "core/tests/vault_fixture.hpp"

namespace corvane::cloud::testing {

// Public, so that the tables of cases can work on the fixture.
class TwoDevicesTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(account.register_with(server));
        a = std::make_unique<SyncDevice>("a", account, server, 11, a_clock);
        b = std::make_unique<SyncDevice>("b", account, server, 12);
        ASSERT_TRUE(a->ready() && b->ready());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        for (auto& t : threads) t.join();
    }

    template <class Awaitable>
    auto run(Awaitable task) {
        return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
    }
    core::CoreResult<core::sync::SyncResult> sync(SyncDevice& d) {
        return run(core::sync::sync(*d.manager, pool));
    }
    core::CoreResult<core::sync::PullResult> pull(SyncDevice& d) {
        return run(core::sync::pull(*d.manager, pool));
    }
    static vault::VaultItem save(SyncDevice& d, vault::VaultItem item) {
        EXPECT_TRUE(d.session->save_item(item));
        return item;
    }
    static vault::VaultItem login(std::string_view name) { return core::testing::login(name); }
    static void set_field(vault::VaultItem& item, std::string_view field, std::string_view value) {
        for (auto& section : item.sections) {
            for (auto& f : section.fields) {
                if (f.id == field) f.value = common::SecretString(value);
            }
        }
    }
    static std::string field(const vault::VaultItem& item, std::string_view field) {
        for (const auto& section : item.sections) {
            for (const auto& f : section.fields) {
                if (f.id == field) return std::string(f.value.view());
            }
        }
        return {};
    }

    TestServer server;
    SyncAccount account;
    // The clock device a reads; a test may hand in its own before SetUp.
    std::shared_ptr<const common::Clock> a_clock = std::make_shared<common::SystemClock>();
    std::unique_ptr<SyncDevice> a;
    std::unique_ptr<SyncDevice> b;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::vector<std::thread> threads;
    boost::asio::thread_pool pool{2};
};

}  // namespace corvane::cloud::testing
