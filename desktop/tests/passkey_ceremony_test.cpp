/*
 * Runs passkey registration and sign-in against a software authenticator and checks how each
 * ceremony ends: with a credential, a refusal, a cancellation, an expiry or a changed session. A
 * test takes a lease from the manager, starts authorize as a coroutine on the fixture's runtime
 * thread and waits for its future. Ceremony time moves only when a test advances the manual
 * timers. In Hold mode the key keeps its answer until release, so a test first waits for the
 * request to start and only then disturbs it.
 */
#include "desktop/services/passkey_ceremony.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/hash.hpp"
#include "desktop/services/cbor_writer.hpp"
#include "desktop/testing/lock_test_support.hpp"
#include "desktop/testing/passkey_doubles.hpp"
#include "desktop/testing/software_authenticator.hpp"

namespace corvane::desktop::passkey {
namespace {
namespace passkey_ceremony_test {

using common::json::Value;
using std::chrono::seconds;
using Bytes = std::vector<std::uint8_t>;
using Result = AppResult<Value>;
using Mode = testing::SoftwareAuthenticator::Mode;

constexpr const char* kRp = "corvane.example";

// Builds the complete error expected for a code, so the tests compare whole errors and not just
// their code text.
AppError code(const char* auth_code) { return AppError::auth_request(auth_code, 0); }

Bytes decode(const Value& text) {
    return common::base64url_decode(text.get<std::string>()).value();
}

Bytes sha256(std::span<const std::uint8_t> bytes) {
    crypto::Sha256 hash;
    hash.update(bytes);
    const auto digest = hash.finish();
    return {digest.begin(), digest.end()};
}

// Parsed with false for a registration, where assertion_for passes true. The user id given here
// comes back as userHandle at sign-in, where the first test compares it with the bytes of
// "user-1".
Options registration() {
    return Options::parse(common::json::parse(R"({"publicKey":{
        "rp":{"id":"corvane.example","name":"Corvane"},
        "challenge":"Y2hhbGxlbmdlLTE",
        "user":{"id":"dXNlci0x","name":"ada@corvane.example","displayName":"Ada"},
        "pubKeyCredParams":[{"type":"public-key","alg":-7}],
        "authenticatorSelection":{"userVerification":"required"}}})")
                              .value(),
                          false, kRp)
        .value();
}

// Only the given credential is allowed, so the answer has to come from that key. The challenge
// differs from the registration's, which makes the two client data texts, and so their hashes,
// different.
Options assertion_for(const Bytes& credential_id) {
    Value options = {{"publicKey",
                      {{"rpId", kRp},
                       {"challenge", "Y2hhbGxlbmdlLTI"},
                       {"userVerification", "required"},
                       {"allowCredentials",
                        Value::array({Value{{"type", "public-key"},
                                            {"id", common::base64url_encode(credential_id)}}})}}}};
    return Options::parse(options, true, kRp).value();
}

// The authenticator data inside a "none" attestation object.
Bytes authenticator_data_of(const Bytes& attestation_object) {
    const Bytes head = none_attestation_object({});
    // The empty object ends in the byte string head 0x40; a real one has a longer head.
    const std::size_t prefix = head.size() - 1;
    // Everything before the byte string's head is the same in any "none" attestation object, so an
    // empty one serves as the pattern for where the data begins.
    EXPECT_TRUE(std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(prefix),
                           attestation_object.begin()));
    std::size_t at = prefix;
    const std::uint8_t first = attestation_object.at(at++);
    std::size_t length = first & 0x1f;
    if (length == 24) length = attestation_object.at(at++);
    if (length == 25) {
        // Two length bytes are stored high byte first: 0x01 0x04 gives 1 * 256 + 4 = 260.
        length = std::size_t{attestation_object.at(at)} << 8 | attestation_object.at(at + 1);
        at += 2;
    }
    // The authenticator data is the last thing in the object, so the length read must end exactly
    // at the object's end.
    EXPECT_EQ(attestation_object.size(), at + length);
    return {attestation_object.begin() + static_cast<std::ptrdiff_t>(at), attestation_object.end()};
}

class PasskeyCeremony : public testing::LockedStateTest {
protected:
    void SetUp() override {
        LockedStateTest::SetUp();
        // The platform is complete before the runtime thread starts, so no ceremony can meet a
        // half-installed one.
        platform_->install(main_thread_, authenticator_);
        runtime_thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The work guard keeps io_.run() going while no ceremony is pending, so it must be dropped
        // before the join or the join would never return. The join comes before the base class
        // takes down the state that coroutines may still use.
        work_.reset();
        runtime_thread_.join();
        LockedStateTest::TearDown();
    }

    // A refusal ends the test (GoogleTest reports the exception).
    std::shared_ptr<const Lease> begin(const common::Uuid& id) {
        // Shared ownership lets a test and its ceremony hold the same lease. The manager stays
        // busy until the last holder lets go, so a test that keeps its own pointer has to reset it
        // before it begins again.
        auto lease = manager_->begin(id);
        if (!lease) throw std::runtime_error("begin refused: " + lease.error().auth_code());
        return std::make_shared<const Lease>(std::move(*lease));
    }

    // Without a platform argument the fixture's own is used. The coroutine runs on the runtime
    // thread, and its result or exception arrives through the future.
    std::future<Result> start(std::shared_ptr<const Lease> lease, Options options,
                              std::shared_ptr<const PasskeyPlatform> platform = nullptr) {
        return boost::asio::co_spawn(
            io_, authorize(platform ? platform : platform_, std::move(lease), std::move(options)),
            boost::asio::use_future);
    }

    // Bounded, so that a fault hangs no test run.
    static Result finish(std::future<Result>& future) {
        // This limit is real time, unrelated to the manual timers that govern the ceremony's own
        // expiry.
        if (future.wait_for(seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the ceremony did not end";
            return std::unexpected(AppError::internal("hung"));
        }
        return future.get();
    }

    // The timers and the manager share one clock, so advancing the timers also moves the time by
    // which a lease is judged.
    std::shared_ptr<testing::ManualCeremonyTimers> timers_ =
        std::make_shared<testing::ManualCeremonyTimers>(clock_);
    std::shared_ptr<PasskeyManager> manager_ = std::make_shared<PasskeyManager>(clock_, timers_);
    std::shared_ptr<testing::ThreadMainThread> main_thread_ =
        std::make_shared<testing::ThreadMainThread>();
    std::shared_ptr<testing::SoftwareAuthenticator> authenticator_ =
        std::make_shared<testing::SoftwareAuthenticator>();
    // The service's host, api.corvane.example, lies under the relying party id corvane.example,
    // which is what lets ceremonies run on this platform.
    std::shared_ptr<PasskeyPlatform> platform_ = std::make_shared<PasskeyPlatform>(
        [] { return std::vector<std::string>{"https://api.corvane.example/api/v1"}; });
    boost::asio::io_context io_;
    // Optional so that TearDown can release the guard early. It is declared after io_ and is
    // therefore destroyed before the context it refers to.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::thread runtime_thread_;
};

TEST_F(PasskeyCeremony, RegistersAKeyAndSignsInWithIt) {
    // The lease is passed on without keeping a copy, so it goes with the finished ceremony and the
    // sign-in below can begin.
    auto registering = start(begin(common::Uuid::new_v4()), registration());
    const Result made = finish(registering);
    ASSERT_TRUE(made) << made.error().auth_code();
    const Value& credential = *made;
    EXPECT_EQ(credential["type"], "public-key");
    EXPECT_EQ(credential["id"], credential["rawId"]);
    EXPECT_EQ(credential["extensions"], Value::object());
    EXPECT_EQ(credential["response"]["transports"], Value::array({"usb"}));
    const Bytes id = decode(credential["id"]);
    const Bytes client_data = decode(credential["response"]["clientDataJSON"]);
    // The text is compared byte for byte because the signature covers its hash; another key order
    // or an added space would be a different message.
    EXPECT_EQ(
        std::string(client_data.begin(), client_data.end()),
        R"({"type":"webauthn.create","challenge":"Y2hhbGxlbmdlLTE","origin":"https://corvane.example","crossOrigin":false})");

    // The key was asked for exactly this: our relying party, user and client data.
    const auto requests = authenticator_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rp_id, kRp);
    EXPECT_FALSE(requests[0].assertion);
    ASSERT_TRUE(requests[0].user);
    EXPECT_EQ(requests[0].user->name, "ada@corvane.example");
    EXPECT_EQ(Bytes(requests[0].client_data_hash.begin(), requests[0].client_data_hash.end()),
              sha256(client_data));

    // Its authenticator data names the relying party and carries the new credential.
    const Bytes data = authenticator_data_of(decode(credential["response"]["attestationObject"]));
    // The fixed part is 55 bytes: a 32-byte hash of the relying party id, 1 byte of flags, a
    // 4-byte counter, a 16-byte authenticator id and a 2-byte credential id length. The credential
    // id starts right after it.
    ASSERT_GT(data.size(), 55u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), sha256(crypto::as_bytes(kRp)));
    // 0x45 is 0x01 + 0x04 + 0x40, the three flags in the order named beside it. The mask ignores
    // other flags the key may set.
    EXPECT_EQ(data[32] & 0x45, 0x45);  // user present and verified, credential attested
    const std::size_t id_length = std::size_t{data[53]} << 8 | data[54];
    EXPECT_EQ(Bytes(data.begin() + 55, data.begin() + 55 + static_cast<std::ptrdiff_t>(id_length)),
              id);

    auto signing = start(begin(common::Uuid::new_v4()), assertion_for(id));
    const Result signed_in = finish(signing);
    ASSERT_TRUE(signed_in) << signed_in.error().auth_code();
    const Value& response = (*signed_in)["response"];
    EXPECT_EQ(decode((*signed_in)["id"]), id);
    EXPECT_EQ(decode(response["userHandle"]), (Bytes{'u', 's', 'e', 'r', '-', '1'}));
    const Bytes signed_client_data = decode(response["clientDataJSON"]);
    EXPECT_EQ(
        std::string(signed_client_data.begin(), signed_client_data.end()),
        R"({"type":"webauthn.get","challenge":"Y2hhbGxlbmdlLTI","origin":"https://corvane.example","crossOrigin":false})");
    // The signature a relying party checks holds with the key made at registration.
    EXPECT_TRUE(authenticator_->verify(id, decode(response["authenticatorData"]),
                                       sha256(signed_client_data), decode(response["signature"])));
    // The same signature must fail against the registration's client data, which shows that the
    // check depends on the challenge.
    EXPECT_FALSE(authenticator_->verify(id, decode(response["authenticatorData"]),
                                        sha256(client_data), decode(response["signature"])));
}

TEST_F(PasskeyCeremony, WhatCannotRunHereIsUnavailableBeforeTheKeyIsAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> services;
        bool key_present;
    };
    // Each row spoils one condition and leaves the others good, so its refusal has a single cause.
    const std::vector<Case> cases = {
        {"no key plugged in", {"https://corvane.example/api/v1"}, false},
        {"a relying party of another service", {"https://other.example/api/v1"}, true},
        {"a service reached without TLS", {"http://corvane.example/api/v1"}, true},
        {"no service at all", {}, true},
    };
    for (const Case& c : cases) {
        authenticator_->set_present(c.key_present);
        auto platform = std::make_shared<PasskeyPlatform>([c] { return c.services; });
        platform->install(main_thread_, authenticator_);
        EXPECT_EQ(available(*platform, kRp, std::vector<std::string>{"https://corvane.example"}),
                  false)
            << c.name;
        // Every round begins a new lease, which also shows that a refused ceremony leaves the
        // manager free.
        auto ceremony = start(begin(common::Uuid::new_v4()), registration(), platform);
        EXPECT_EQ(finish(ceremony).error(), code("auth/passkey_unavailable")) << c.name;
    }
    EXPECT_TRUE(authenticator_->requests().empty());

    // Nothing installed yet, or a main loop that has ended.
    auto bare = std::make_shared<PasskeyPlatform>(
        [] { return std::vector<std::string>{"https://corvane.example"}; });
    auto ceremony = start(begin(common::Uuid::new_v4()), registration(), bare);
    EXPECT_EQ(finish(ceremony).error(), code("auth/passkey_unavailable"));
    // The key is present and the service fits again, so the closed main loop is the only thing
    // left to refuse the ceremony.
    authenticator_->set_present(true);
    main_thread_->close();
    ceremony = start(begin(common::Uuid::new_v4()), registration());
    EXPECT_EQ(finish(ceremony).error(), code("auth/passkey_unavailable"));
    EXPECT_TRUE(authenticator_->requests().empty());
}

TEST_F(PasskeyCeremony, TheUserDecliningIsACancellation) {
    authenticator_->set_mode(Mode::Decline);
    auto ceremony = start(begin(common::Uuid::new_v4()), registration());
    EXPECT_EQ(finish(ceremony).error(), code("auth/passkey_canceled"));
}

TEST_F(PasskeyCeremony, ACancellationEndsTheWaitAndTheKeysRequest) {
    struct Case {
        const char* name;
        std::function<void(PasskeyManager&, const common::Uuid&)> cancel;
    };
    const std::vector<Case> cases = {
        {"from the interface", [](PasskeyManager& m, const common::Uuid& id) { m.cancel(id); }},
        {"by the lock sequence", [](PasskeyManager& m, const common::Uuid&) { m.cancel_all(); }},
    };
    authenticator_->set_mode(Mode::Hold);
    std::size_t started = 0;
    for (const Case& c : cases) {
        const common::Uuid id = common::Uuid::new_v4();
        auto ceremony = start(begin(id), registration());
        // The authenticator counts starts over the whole test, hence the running number.
        // Cancelling before the key has been asked would exercise the other path, tested at the
        // end of this case.
        ASSERT_TRUE(authenticator_->wait_for_starts(++started)) << c.name;
        c.cancel(*manager_, id);
        EXPECT_EQ(finish(ceremony).error(), code("auth/passkey_canceled")) << c.name;
        // The flight is removed on the main thread, which cancels the key's request; its
        // late answer reaches nobody.
        EXPECT_TRUE(authenticator_->wait_for_cancels(started)) << c.name;
        // False means that no request is being held any more, so there is nothing left to answer.
        EXPECT_FALSE(authenticator_->release()) << c.name;
    }
    // A lease cancelled before the ceremony starts: the key is never asked.
    const common::Uuid id = common::Uuid::new_v4();
    auto lease = begin(id);
    manager_->cancel_all();
    auto ceremony = start(lease, registration());
    EXPECT_EQ(finish(ceremony).error(), code("auth/passkey_canceled"));
    // Still two requests, one from each row above; the cancelled lease added none.
    EXPECT_EQ(authenticator_->requests().size(), started);
}

TEST_F(PasskeyCeremony, ASecondCeremonyWaitsItsTurn) {
    authenticator_->set_mode(Mode::Hold);
    auto first = start(begin(common::Uuid::new_v4()), registration());
    ASSERT_TRUE(authenticator_->wait_for_starts(1));
    // Calls the manager directly because the fixture's begin throws on a refusal, and here the
    // refusal is what is tested.
    EXPECT_EQ(manager_->begin(common::Uuid::new_v4()).error(), code("auth/passkey_busy"));
    ASSERT_TRUE(authenticator_->release());
    EXPECT_TRUE(finish(first));
    // The finished flight is let go the same way.
    EXPECT_TRUE(authenticator_->wait_for_cancels(1));
    EXPECT_TRUE(manager_->begin(common::Uuid::new_v4()));
}

TEST_F(PasskeyCeremony, NoAnswerInFourMinutesExpires) {
    authenticator_->set_mode(Mode::Hold);
    auto lease = begin(common::Uuid::new_v4());
    auto answered = start(lease, registration());
    ASSERT_TRUE(authenticator_->wait_for_starts(1));
    // One second short of the limit of 240, and the key's answer is still accepted.
    timers_->advance(seconds(239));
    ASSERT_TRUE(authenticator_->release());
    EXPECT_TRUE(finish(answered));
    // The test holds a second reference to this lease; without the reset the next begin would be
    // refused as busy.
    lease.reset();

    auto silent = start(begin(common::Uuid::new_v4()), registration());
    ASSERT_TRUE(authenticator_->wait_for_starts(2));
    // Exactly 240 seconds is already too late, so the limit itself counts as expired.
    timers_->advance(seconds(240));
    EXPECT_EQ(finish(silent).error(), code("auth/passkey_expired"));
    // Two cancels, because letting go of the first, answered request counts as one as well.
    EXPECT_TRUE(authenticator_->wait_for_cancels(2));
}

TEST_F(PasskeyCeremony, TheWaitOfAnAccountPasskeyWatchesTheSession) {
    unlock();
    // Records the session generation and the configuration version as they are now. The wait later
    // compares the current ones with these, so a context must be taken after unlocking and before
    // the change under test.
    auto context = [&] {
        return Context{.config = {},
                       .session_generation = state_->session()->generation(),
                       .configuration_version = state_->sync_manager()->configuration_version()};
    };
    auto wait = [&](const Context& captured, std::shared_ptr<const Lease> lease) {
        // The wait passes the operation a stop receiver, through which it can end the ceremony,
        // and with it the key's request, when the session changes.
        Context::Operation operation = [this, lease](CancelReceiver stop) {
            return authorize(platform_, lease, registration(), std::move(stop));
        };
        return boost::asio::co_spawn(
            io_, captured.wait(state_->session(), state_->sync_manager(), lease, operation),
            boost::asio::use_future);
    };

    // Undisturbed: the ceremony's own answer. (Each context outlives its wait.)
    const Context undisturbed = context();
    auto plain = wait(undisturbed, begin(common::Uuid::new_v4()));
    EXPECT_TRUE(finish(plain));

    authenticator_->set_mode(Mode::Hold);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The lock comes last because it leaves the session locked; the steps after the loop unlock
    // again before they capture a context.
    const std::vector<Case> changes = {
        {"the cloud configuration", [&] { state_->sync_manager()->clear(); }},
        {"a lock", [&] { state_->session()->lock(); }},
    };
    // Starts at 1 because the undisturbed ceremony above has already asked the key once.
    std::size_t started = 1;
    for (const Case& c : changes) {
        auto lease = begin(common::Uuid::new_v4());
        const Context captured = context();
        auto waiting = wait(captured, lease);
        ASSERT_TRUE(authenticator_->wait_for_starts(++started)) << c.name;
        c.change();
        // Seen at the next look, 100 ms on; the key's request is cancelled.
        timers_->advance(std::chrono::milliseconds(100));
        EXPECT_EQ(finish(waiting).error(),
                  AppError::session_locked("Cloud or vault session changed"))
            << c.name;
        EXPECT_TRUE(authenticator_->wait_for_cancels(started)) << c.name;
        // The lease is still valid: the wait ended because of the session and not because the
        // lease was cancelled, which is why the error differs from a cancellation.
        EXPECT_TRUE(lease->ensure()) << c.name;
    }

    // A change the watch has not looked at yet still fails the answer when it comes.
    unlock();
    auto lease = begin(common::Uuid::new_v4());
    const Context before_lock = context();
    auto answered = wait(before_lock, lease);
    ASSERT_TRUE(authenticator_->wait_for_starts(++started));
    // No timer is advanced after this lock, so the periodic look cannot notice it. The refusal has
    // to come from the check made when the key's answer arrives.
    state_->session()->lock();
    ASSERT_TRUE(authenticator_->release());
    EXPECT_EQ(finish(answered).error(), AppError::session_locked("Cloud or vault session changed"));
    lease.reset();

    // A cancellation ends the wait as well.
    unlock();
    const common::Uuid id = common::Uuid::new_v4();
    const Context before_cancel = context();
    auto cancelled = wait(before_cancel, begin(id));
    ASSERT_TRUE(authenticator_->wait_for_starts(++started));
    // The session is unchanged here, so the answer is the lease's cancellation and not the session
    // error.
    manager_->cancel(id);
    EXPECT_EQ(finish(cancelled).error(), code("auth/passkey_canceled"));
}

}  // namespace passkey_ceremony_test
}  // namespace
}  // namespace corvane::desktop::passkey
