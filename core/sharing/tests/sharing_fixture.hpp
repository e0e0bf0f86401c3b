// Two accounts on the service in-process, ann and bob, each with its own sharing keys
// and one signed-in device (its own vault, session and sync manager): the fixture of
// the protocols between users, with no application state and no dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client_tests/sync_device.hpp"
#include "cloud/test_server.hpp"
#include "common/async/blocking.hpp"
#include "core/sharing/context.hpp"
#include "core/sharing/jwt_subject.hpp"
#include "core/sync/sync_cycle.hpp"
#include "crypto/share.hpp"

namespace corvane::core::testing {

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The emergency waiting periods pass on the service's clock; the sign-ins must
        // outlive them.
        server.set_access_token_ttl(std::chrono::hours(24 * 365));
        for (const cloud::testing::SyncAccount* account : {&ann_account, &bob_account})
            ASSERT_TRUE(account->register_with(server)) << account->email;
        ann = std::make_unique<cloud::testing::SyncDevice>("ann", ann_account, server, 21);
        bob =
            std::make_unique<cloud::testing::SyncDevice>("bob", bob_account, server, 22, bob_clock);
        ASSERT_TRUE(ann->ready() && bob->ready());
    }

    // A context as a command makes it: the device's session, transport and sign-in.
    static sharing::Context context(cloud::testing::SyncDevice& device) {
        return sharing::make_context(*device.session, *device.manager->http_client(),
                                     *device.manager)
            .value();
    }
    static session::V1KeyMaterial keys(cloud::testing::SyncDevice& device) {
        return device.session->get_v1_keys().value();
    }
    static common::Uuid user_id(const cloud::testing::SyncDevice& device) {
        return sharing::parse_jwt_sub_uuid(device.cloud.access_token).value();
    }
    static crypto::Fingerprint fingerprint(const cloud::testing::SyncAccount& account) {
        return crypto::pubkey_fingerprint(account.material.share_ed25519_pk,
                                          account.material.share_x25519_pk);
    }
    // One full sync cycle, so that the service holds what the device saved.
    bool sync(cloud::testing::SyncDevice& device) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, core::sync::sync(*device.manager, pool),
                                          boost::asio::use_future);
        io.run();
        // A pool task may still hold the context for a moment after it answered.
        common::async::wait_for_blocking_tasks(io);
        auto result = done.get();
        EXPECT_TRUE(result) << device.name << ": " << result.error().message();
        return result.has_value();
    }

    cloud::TestServer server;
    boost::asio::thread_pool pool{1};
    cloud::testing::SyncAccount ann_account{"ann@example.com"};
    cloud::testing::SyncAccount bob_account{"bob@example.com"};
    std::unique_ptr<cloud::testing::SyncDevice> ann;
    // Bob's device reads a clock of its own, which a test may move past an expiry.
    std::shared_ptr<common::FakeClock> bob_clock =
        std::make_shared<common::FakeClock>(common::SystemClock().now());
    std::unique_ptr<cloud::testing::SyncDevice> bob;
};

}  // namespace corvane::core::testing
