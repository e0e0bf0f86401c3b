// The local API as its tests meet it: the real server started on the async runtime over an
// application state whose vault is really unlocked, with both clocks moved by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/bridge/ipc_server.hpp"
#include "desktop/services/lock_sequence.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/update_recovery.hpp"
#include "desktop/testing/files.hpp"
#include "desktop/testing/http_client.hpp"
#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop::testing {

// The real server over an unlocked vault; POST /api/lock runs the real lock sequence.
class BridgeServerTest : public LockedStateTest {
protected:
    void SetUp() override {
        LockedStateTest::SetUp();
        unlock();
    }
    void TearDown() override {
        if (running_ && running_->server) running_->server->close();
        runtime_.stop();
        running_.reset();
        LockedStateTest::TearDown();
    }

    bridge::IpcServerConfig config() {
        bridge::IpcServerConfig made;
        made.data_dir = dir_;
        made.session = state_->session();
        made.lock_callback = make_lock_callback(*state_, shell_);
        made.update_gate = state_->update_recovery();
        made.clock = clock_.clock();
        made.limits = limits_;
        return made;
    }

    std::optional<bridge::RunningIpcServer> start(bridge::IpcServerConfig with) {
        return boost::asio::co_spawn(runtime_.executor(), bridge::start_ipc_server(std::move(with)),
                                     boost::asio::use_future)
            .get();
    }
    void start_server() {
        running_ = start(config());
        ASSERT_TRUE(running_);
        port_ = running_->server->port();
    }

    std::string token() const { return read_file(dir_ / "api_token"); }
    std::vector<std::pair<std::string, std::string>> headers(std::string bearer = {}) const {
        if (bearer.empty()) bearer = "Bearer " + token();
        return {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Authorization", bearer}};
    }
    std::optional<HttpAnswer> get_status() {
        return http_exchange(port_, http_request("GET", "/api/status", headers()));
    }
    UpdateRecoveryState& gate() { return *state_->update_recovery(); }

    ManualBridgeClock clock_;
    bridge::HttpLimits limits_{};
    AsyncRuntime runtime_{2, 2};
    std::optional<bridge::RunningIpcServer> running_;
    std::uint16_t port_ = 0;
};

}  // namespace corvane::desktop::testing
