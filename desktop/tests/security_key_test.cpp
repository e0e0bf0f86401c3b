#include "desktop/platform/security_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "desktop/testing/passkey_doubles.hpp"

namespace corvane::desktop::platform {
namespace {
namespace security_key_test {

using Bytes = std::vector<std::uint8_t>;

// With no key plugged in (as on the machines the tests run on) the real libfido2 layer
// finds nothing, says so, and answers a ceremony as not available without ever showing
// its dialog.
TEST(SecurityKey, WithoutAKeyACeremonyIsNotAvailable) {
    auto main_thread = std::make_shared<testing::ThreadMainThread>();
    bool prompted = false;
    auto authenticator = security_key_authenticator(main_thread, [&]() {
        prompted = true;
        return std::unique_ptr<SecurityKeyPrompt>();
    });
    if (authenticator->present()) GTEST_SKIP() << "a security key is plugged in";

    auto answered = std::make_shared<std::promise<os::PasskeyOutcome>>();
    auto outcome = answered->get_future();
    auto flight = authenticator->start(
        os::PasskeyRequest{.rp_id = "corvane.example",
                           .client_data_hash = {},
                           .credentials = {},
                           .user = os::PasskeyUser{.id = {1}, .name = "ada", .display_name = "Ada"},
                           .assertion = false},
        [answered](os::PasskeyOutcome result) { answered->set_value(std::move(result)); });
    ASSERT_NE(flight, nullptr);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const os::PasskeyOutcome result = outcome.get();
    ASSERT_TRUE(std::holds_alternative<os::PasskeyFailure>(result));
    EXPECT_EQ(std::get<os::PasskeyFailure>(result), os::PasskeyFailure::Unavailable);
    main_thread->drain();
    EXPECT_FALSE(prompted);
}

TEST(SecurityKey, AKeyTakesPartOnlyWhenItCanVerifyItsUser) {
    struct Case {
        std::vector<const char*> names;
        std::vector<bool> values;
        UserVerification verification;
    };
    const std::vector<Case> cases = {
        // A fingerprint enrolled: no PIN is asked even where one is set.
        {{"rk", "uv", "clientPin"}, {true, true, true}, UserVerification::BuiltIn},
        {{"clientPin", "up"}, {true, true}, UserVerification::Pin},
        // A reader with nothing enrolled, a PIN the key could have but has not.
        {{"uv", "clientPin"}, {false, false}, UserVerification::None},
        {{"up", "rk"}, {true, true}, UserVerification::None},
        {{}, {}, UserVerification::None},
        // More names than values: the unpaired ones count for nothing.
        {{"clientPin", "uv"}, {true}, UserVerification::Pin},
        {{nullptr, "clientPin"}, {true, true}, UserVerification::Pin},
    };
    for (const Case& c : cases) {
        std::unique_ptr<bool[]> values(new bool[c.values.size() + 1]);
        for (std::size_t i = 0; i < c.values.size(); ++i) values[i] = c.values[i];
        EXPECT_EQ(user_verification(c.names, std::span<const bool>(values.get(), c.values.size())),
                  c.verification)
            << c.names.size();
    }
}

TEST(SecurityKey, AnAssertionsAuthenticatorDataComesOutOfItsCborWrapping) {
    Bytes long_data(300, 0x11);
    Bytes long_wrapped{0x59, 0x01, 0x2c};
    long_wrapped.insert(long_wrapped.end(), long_data.begin(), long_data.end());
    struct Case {
        Bytes encoded;
        std::optional<Bytes> raw;
    };
    const std::vector<Case> cases = {
        {{0x43, 1, 2, 3}, Bytes{1, 2, 3}},
        {{0x58, 0x02, 7, 8}, Bytes{7, 8}},
        {long_wrapped, long_data},
        {{0x40}, Bytes{}},
        {{}, std::nullopt},
        {{0x63, 'a', 'b', 'c'}, std::nullopt},  // text, not bytes
        {{0x43, 1, 2}, std::nullopt},           // cut short
        {{0x42, 1, 2, 3}, std::nullopt},        // something after it
        {{0x58}, std::nullopt},                 // the length itself missing
        {{0x5f, 0x41, 1, 0xff}, std::nullopt},  // indefinite length
    };
    for (const Case& c : cases) EXPECT_EQ(unwrap_cbor_bytes(c.encoded), c.raw) << c.encoded.size();
}

}  // namespace security_key_test
}  // namespace
}  // namespace corvane::desktop::platform
