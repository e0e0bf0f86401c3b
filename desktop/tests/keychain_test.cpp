/*
 * Checks how the Secret Key and the biometric key are kept in a keychain and how failures are
 * reported. The helpers that store, load and delete the Secret Key run first against a real secret
 * service on a private bus, then against a keychain in memory that can be told to fail or be given
 * damaged bytes. The two biometric implementations share that keychain in memory with their tests,
 * which can thus plant items and look at what was stored. The private service lasts for its whole
 * suite, so items left by one test are seen by the next.
 */
#include "desktop/platform/secret_service_keychain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "desktop/platform/linux_biometric.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/testing/fake_biometric.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "desktop/testing/secret_service_fixture.hpp"

namespace corvane::desktop::platform {
namespace {
namespace keychain_test {

using os::Keychain;
using os::kKeychainService;
using os::kLegacyKeychainService;
using testing::FakeBiometric;
using testing::MemoryKeychain;

constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kKey = "A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-345678-9ABCD";

// A view and not a copy: the text has to outlive the span. The length is taken from the view, so
// no terminating zero is included.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The Secret Key item against gnome-keyring on a bus of the test's own.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new testing::PrivateSecretService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    // Stops each test with the reason the service did not start, instead of letting it fail later
    // on a keychain call.
    void SetUp() override { ASSERT_EQ(service_->error(), ""); }

    static testing::PrivateSecretService* service_;
    // Made anew for each test, after the suite has started its private service.
    std::shared_ptr<Keychain> keychain_ = secret_service_keychain();
};
testing::PrivateSecretService* SecretServiceKeychainTest::service_ = nullptr;

TEST_F(SecretServiceKeychainTest, StoresReplacesReadsAndDeletesTheSecretKey) {
    // The result has two layers: the outer one says whether the keychain could be read, the inner
    // one whether it held an item. A missing item is a success with nothing in it.
    auto none = load_secret_key(*keychain_, kEmail);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    // Capturing starts before the stores, so that their log lines are caught.
    common::LogCapture log;
    ASSERT_TRUE(store_secret_key(*keychain_, kEmail, "A3-FIRST"));
    ASSERT_TRUE(store_secret_key(*keychain_, kEmail, kKey));
    // The address names the account the item unlocks: it never reaches the log.
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "SecretKey stored in Keychain"));
    EXPECT_FALSE(log.contains_substring(kEmail));

    auto loaded = load_secret_key(*keychain_, kEmail);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->view(), kKey);
    // Another account's item is another item; the second store replaced the first value.
    EXPECT_FALSE(*load_secret_key(*keychain_, "grace@example.com"));
    // Read past the Secret Key helpers: the stored bytes have the length of the key, with no
    // terminator or wrapping added.
    auto raw = keychain_->read(kKeychainService, kEmail);
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ((*raw)->size(), kKey.size());

    ASSERT_TRUE(delete_secret_key(*keychain_, kEmail));
    EXPECT_FALSE(*load_secret_key(*keychain_, kEmail));
    // Deleting what is not there is no failure for the Secret Key.
    EXPECT_TRUE(delete_secret_key(*keychain_, kEmail));
}

TEST_F(SecretServiceKeychainTest, KeepsServicesApartAndReportsWhatItRemoved) {
    // A zero byte and bytes above 0x7f, which would be cut off or altered if the value were
    // handled as text on its way.
    const std::vector<std::uint8_t> raw = {0x00, 0xff, 0x10, 0x80};
    ASSERT_TRUE(keychain_->write("io.tervik.corvane.biometric", kEmail, raw, "Corvane"));
    // The same account under another service name must not be taken for its Secret Key.
    EXPECT_FALSE(*load_secret_key(*keychain_, kEmail));
    auto read = keychain_->read("io.tervik.corvane.biometric", kEmail);
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), (*read)->data(), (*read)->data() + 4));

    // The two answers are both successes: true says that an item was removed, false that there was
    // none.
    auto removed = keychain_->remove("io.tervik.corvane.biometric", kEmail);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    removed = keychain_->remove("io.tervik.corvane.biometric", kEmail);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
}

TEST_F(SecretServiceKeychainTest, ASecretKeyThatIsNotTextIsReportedWithWhereItBreaks) {
    // Three good bytes come first, so the first bad one has index 3. The item stays in the keyring
    // of the suite, while the tests above expect to find none for this account and so have to run
    // before it.
    ASSERT_TRUE(keychain_->write(kKeychainService, kEmail, bytes_of("A3-\xff\xfe"), "Corvane"));
    auto loaded = load_secret_key(*keychain_, kEmail);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Invalid UTF-8 in Keychain: invalid utf-8 sequence from index 3");
}

TEST(SecretKeyItem, AnyKeychainFailureReadsAsNoSecretKeyButStoresAndDeletesReportIt) {
    MemoryKeychain keychain;
    // Stored before the keychain starts to fail, so that the empty answer below comes from the
    // failure and not from a missing item.
    ASSERT_TRUE(store_secret_key(keychain, kEmail, kKey));
    keychain.fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
    auto loaded = load_secret_key(keychain, kEmail);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    // Unlike a load, a store or delete that did not happen must not pass unnoticed, so the
    // keychain's own message is handed on behind a prefix.
    EXPECT_EQ(store_secret_key(keychain, kEmail, kKey).error(),
              "Keychain store failed: Cannot autolaunch D-Bus without X11 $DISPLAY");
    EXPECT_EQ(delete_secret_key(keychain, kEmail).error(),
              "Keychain delete failed: Cannot autolaunch D-Bus without X11 $DISPLAY");
    keychain.fail_with(std::nullopt);
    // The item from the first store is still there under its label; the failed store and delete
    // left it alone.
    EXPECT_EQ(keychain.label(kKeychainService, kEmail), "Corvane Secret Key");
}

TEST(SecretKeyItem, Utf8FaultsAreReportedAtTheFirstBadByte) {
    struct Case {
        std::string_view stored;
        std::size_t index;
    };
    // The index counts bytes, not characters. In the third case "A3-" takes 3, é takes 2 and the
    // dash 1, so the surrogate starts at 6; in the fourth, 3 and the 3 bytes of 日 give 6 as well.
    const Case cases[] = {
        {"\x80", 0},
        {"A3-\xc3", 3},                   // truncated two-byte form
        {"A3-\xc3\xa9-\xed\xa0\x80", 6},  // é is fine, the surrogate is not
        {"A3-\xe6\x97\xa5\xc0\xaf", 6},   // 日 then an overlong '/'
    };
    for (const Case& c : cases) {
        MemoryKeychain keychain;
        ASSERT_TRUE(keychain.write(kKeychainService, kEmail, bytes_of(c.stored), "x"));
        auto loaded = load_secret_key(keychain, kEmail);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "Invalid UTF-8 in Keychain: invalid utf-8 sequence from index " +
                                      std::to_string(c.index));
    }
}

// Biometric unlock on this platform: never available, never a key stored or read.
TEST(LinuxBiometric, IsUnavailableAndNeverStoresTheKey) {
    // Shared with the object under test, so the test can see what was written and plant items
    // itself.
    auto keychain = std::make_shared<MemoryKeychain>();
    auto biometric = linux_biometric(keychain);
    EXPECT_FALSE(biometric->is_available());
    EXPECT_EQ(biometric->authenticate("使用 Touch ID 解锁 Corvane").error(),
              "Biometric not available");

    crypto::Key32 key;
    key.data()[0] = 7;
    EXPECT_EQ(biometric->store_key(kKeychainService, kEmail, key).error(),
              "Failed to store biometric key: not available on this platform");
    // The error alone would not show that nothing was written before it was returned.
    EXPECT_EQ(keychain->size(), 0u);

    // Even a key some other program put under our service name is never handed out.
    ASSERT_TRUE(keychain->write("io.tervik.corvane.biometric", kEmail, key.bytes(), "x"));
    EXPECT_EQ(biometric->get_key(kKeychainService, kEmail).error(),
              "Failed to get biometric key: not available on this platform");
    // Deleting cleans it away, and reports a missing item like the other platforms do.
    EXPECT_TRUE(biometric->delete_key(kKeychainService, kEmail));
    // The caller passes the plain service name, yet the item written under the name ending in
    // ".biometric" was the one deleted. The second delete finds nothing and, unlike the one for
    // the Secret Key, reports that as an error.
    EXPECT_EQ(biometric->delete_key(kKeychainService, kEmail).error(),
              "Failed to delete biometric key: no such item");
    ASSERT_TRUE(keychain->write("io.corvane.app.biometric", kEmail, key.bytes(), "x"));
    // The older service name is handled in the same way, with an error text of its own.
    EXPECT_TRUE(biometric->delete_legacy_credential(kLegacyKeychainService, kEmail));
    EXPECT_EQ(biometric->delete_legacy_credential(kLegacyKeychainService, kEmail).error(),
              "Failed to delete legacy biometric credential: no such item");
    // A keychain that fails is told apart from a missing item by the message after the prefix.
    keychain->fail_with("locked");
    EXPECT_EQ(biometric->delete_key(kKeychainService, kEmail).error(),
              "Failed to delete biometric key: locked");
}

TEST(FakeBiometric, KeepsItsKeyInTheKeychainAndChecksItsLength) {
    auto keychain = std::make_shared<MemoryKeychain>();
    FakeBiometric biometric(keychain);
    crypto::Key32 key;
    key.data()[31] = 42;
    ASSERT_TRUE(biometric.store_key(kKeychainService, kEmail, key));
    auto got = biometric.get_key(kKeychainService, kEmail);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == key);

    // Half the length of a key, written over the good one under the same name. The length is
    // checked on reading, so a damaged item gives an error and not a short key.
    const std::vector<std::uint8_t> short_key(16, 1);
    ASSERT_TRUE(keychain->write("io.tervik.corvane.biometric", kEmail, short_key, "x"));
    EXPECT_EQ(biometric.get_key(kKeychainService, kEmail).error(),
              "Biometric key length mismatch: expected 32, got 16");
    EXPECT_EQ(biometric.get_key(kKeychainService, "grace@example.com").error(),
              "Failed to get biometric key: no such item");

    EXPECT_TRUE(biometric.authenticate("reason"));
    EXPECT_EQ(biometric.last_reason(), "reason");
    biometric.set_prompt_answer("Canceled by user.");
    EXPECT_EQ(biometric.authenticate("reason").error(), "Canceled by user.");
    // The cancelled answer from above is still set, but the error is now the other one:
    // availability is checked before the prompt.
    biometric.set_available(false);
    EXPECT_EQ(biometric.authenticate("reason").error(), "Biometric not available");
}

}  // namespace keychain_test
}  // namespace
}  // namespace corvane::desktop::platform
