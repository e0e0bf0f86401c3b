// The update path end to end against corvane-cloud in-process: a release published in the
// service's update folder with a key of the test's own, read by the gate's commands
// through the dispatcher and installed by the updater.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "cloud/test_server.hpp"
#include "cloud/updates.hpp"
#include "common/json/json.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/services/updater.hpp"
#include "desktop/state/update_gate.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/update_signer.hpp"

namespace corvane::desktop {
namespace {
namespace update_service_test {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::TestSigner;

// An unopened file reads as empty, which would still differ from both program texts the tests
// compare with.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// publish() writes a release into the folder the in-process service reads from, gated() asks the
// update gate about it, and install_found() takes it through to replacing program_. The gate and
// the installer get their public keys separately, so a test can change one without the other.
class UpdateService : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        // This key override and the environment variable apply to the whole process. TearDown()
        // has to undo both, or later tests in the same binary would run with this fixture's key
        // and a server that is gone.
        set_update_public_key_for_testing(signer_.public_key_text());
        ::setenv(std::string(kUpdateBaseVariable).c_str(), base().c_str(), 1);
        fs::create_directories(dir_ / "bin");
        program_ = dir_ / "bin" / "corvane-desktop";
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before a test starts.
        std::ofstream(program_) << "the old program";
    }
    void TearDown() override {
        ::unsetenv(std::string(kUpdateBaseVariable).c_str());
        set_update_public_key_for_testing(std::nullopt);
        CommandHarness::TearDown();
    }
    // The same base serves the manifest and the download URL written into it, so both requests
    // reach the in-process service on its own port.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/v1"; }

    // Publishes `build` as version 0.2.0 with the members in `extra`, signed over
    // `signed_bytes` with the release's fields in the trusted comment.
    void publish(const std::string& build, const std::string& signed_bytes, std::string extra,
                 const std::string& signed_fields = "",
                 const std::string& signed_version = "0.2.0") {
        const fs::path folder = cloud_.updates_folder();
        fs::create_directories(folder / cloud::kUpdateFilesFolder);
        // Opening the stream truncates, so a test may publish repeatedly and the last call wins.
        // The build and the signed bytes are separate arguments: giving different ones yields a
        // download that its signature does not cover.
        std::ofstream(folder / cloud::kUpdateFilesFolder / "corvane-0.2.0", std::ios::binary)
            << build;
        fs::create_directories(folder / "linux" / "x86_64");
        // The text in extra is pasted between two members, so it must be empty or end with a
        // comma. The signed fields follow the version directly and so start with a tab, giving for
        // example "timestamp:1", "version:0.2.0" and "update_priority:critical" separated by tabs.
        std::ofstream(folder / "linux" / "x86_64" / cloud::kManifestFile)
            << R"({"version":"0.2.0","notes":"Security fix",)" << extra
            << R"("platforms":{"linux-x86_64":{"url":")" << base()
            << R"(/files/corvane-0.2.0","signature":")"
            << TestSigner::file(
                   signer_.lines(bytes_of(signed_bytes), false,
                                 "timestamp:1\tversion:" + signed_version + signed_fields))
            << R"("}}})";
    }

    // Sends a command the way the gate sees it: guard_handler gets the first chance, and a false
    // result is answered as not found. Waiting on the future covers handlers that reply from
    // another thread, and it keeps the local dispatcher alive until the reply is in.
    testing::Result gated(std::string name) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation invocation{std::move(name), Body{}, "main",
                              Reply(std::make_unique<testing::Responder>(promise))};
        Dispatcher dispatcher(table_, *services_);
        if (!guard_handler(dispatcher, *state_->update_recovery(), invocation))
            invocation.reply.not_found(invocation.command);
        const Answer answer = future.get();
        return {answer.status, std::string(answer.json.view())};
    }

    // Checks as version 0.1.0, which is older than the published 0.2.0, and installs what is found
    // over program_ with key_. A failed check, no update and a failed installation all come back
    // as an error string.
    std::expected<void, std::string> install_found() {
        auto found = check_for_update(*state_->http_client(), manifest_url(), "0.1.0");
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(std::string("no update"));
        return install_update(*state_->http_client(), **found, key_, program_, {});
    }

    cloud::TestServer cloud_;
    TestSigner signer_;
    // Initialised from signer_, so it must stay declared after it: members are constructed in
    // declaration order.
    std::optional<UpdatePublicKey> key_ =
        parse_update_public_key(signer_.public_key_text()).value();
    fs::path program_;
};

// A missing manifest is a normal state. The check succeeds with an empty optional, so callers can
// tell it from a failed request.
TEST_F(UpdateService, NothingPublishedIsNoUpdate) {
    EXPECT_EQ(gated("get_update_metadata").json, "null");
    auto found = check_for_update(*state_->http_client(), manifest_url(), "0.1.0");
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(*found);
}

// An optional release gives the gate no metadata, yet check_for_update still offers it and it
// installs.
TEST_F(UpdateService, AnOptionalUpdateIsInstalledWithoutTheGate) {
    publish("the new program", "the new program", R"("update_priority":"optional",)");
    EXPECT_EQ(gated("get_update_metadata").json, "null");
    const auto installed = install_found();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(program_), "the new program");
}

TEST_F(UpdateService, ACriticalUpdateBlocksTheVaultUntilItIsWithdrawn) {
    // The manifest itself states just the priority. The reason and the access level expected below
    // can therefore have come from the signed comment alone.
    publish(
        "the new program", "the new program", R"("update_priority":"critical",)",
        "\tupdate_priority:critical\tcritical_local_access:read_only\tcritical_reason:Key leak");
    EXPECT_EQ(
        gated("get_update_metadata").json,
        R"({"priority":"critical","critical_reason":"Key leak","critical_local_access":"read_only"})");
    ASSERT_TRUE(gated("block_for_critical_update").ok());
    expect_error(gated("sync_now"), "invalid_input", kUpdateGateMessage);
    expect_error(gated("get_vault_snapshot"), "invalid_input", kUpdateGateMessage);
    EXPECT_TRUE(gated("is_unlocked").ok());
    // Releasing looks at the published release again, so while the signed critical manifest is
    // still there the gate stays shut.
    expect_error(gated("release_critical_update_gate"), "invalid_input",
                 "The current security update still requires installation");

    // Read-only access as the manifest permits: readers pass, writers do not.
    ASSERT_TRUE(gated("enable_update_emergency_access").ok());
    EXPECT_EQ(gated("get_update_recovery_state").json, "true");
    // Looks just for the absence of the gate's message, because the command may still fail for a
    // reason of its own once it is let through.
    EXPECT_EQ(gated("get_vault_snapshot").json.find(kUpdateGateMessage), std::string::npos);
    expect_error(gated("sync_now"), "invalid_input", kUpdateGateMessage);

    // Engaged again, then the service withdraws the release: released into read-only mode.
    ASSERT_TRUE(gated("block_for_critical_update").ok());
    fs::remove(cloud_.updates_folder() / "linux" / "x86_64" / cloud::kManifestFile);
    const auto released = gated("release_critical_update_gate");
    ASSERT_TRUE(released.ok()) << released.json;
    EXPECT_EQ(released.json, "true");
}

// The service publishes the manifest: a critical priority its release's signature does
// not declare, or a signed one whose reason and access it rewrote, never gates the vault
// with the service's words; the update is still offered.
TEST_F(UpdateService, OnlyWhatTheReleaseSignatureDeclaresIsCritical) {
    const std::string phishing =
        R"("update_priority":"critical","critical_local_access":"read_only",)"
        R"("critical_reason":"Security notice:\nre-enter your master password at )"
        R"(https://corvane.example\u001b[0m",)";
    // All cases share the same manifest text and differ in what is signed. With a signed priority
    // alone, the reason and the access are null instead of the manifest's. In the last case ESC
    // and U+009B are stripped while the printable rest stays, so "Key", ESC, "[2J leak" becomes
    // "Key[2J leak".
    const struct {
        const char* what;
        std::string signed_fields;
        std::string metadata;
    } cases[] = {
        {"unsigned", "",
         R"({"priority":"recommended","critical_reason":null,"critical_local_access":null})"},
        {"signed as recommended", "\tupdate_priority:recommended",
         R"({"priority":"recommended","critical_reason":null,"critical_local_access":null})"},
        {"signed critical, its own reason and access", "\tupdate_priority:critical",
         R"({"priority":"critical","critical_reason":null,"critical_local_access":null})"},
        {"signed reason with control characters",
         "\tupdate_priority:critical\tcritical_reason:Key\x1b[2J leak\xc2\x9b",
         R"({"priority":"critical","critical_reason":"Key[2J leak","critical_local_access":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish("the new program", "the new program", phishing, c.signed_fields);
        EXPECT_EQ(gated("get_update_metadata").json, c.metadata);
        // The updater's own check has to reach the same verdict as the gate command, so the two
        // are compared with the same expected text.
        auto found = check_for_update(*state_->http_client(), manifest_url(), "0.1.0");
        ASSERT_TRUE(found && *found);
        ASSERT_TRUE((*found)->gate);
        EXPECT_EQ(common::json::write(*(*found)->gate), c.metadata);
    }
    // Declared for another version, or signed with another key: only an offer.
    publish("the new program", "the new program", phishing, "\tupdate_priority:critical", "0.3.0");
    // The signature is genuine, but its comment names 0.3.0 while the manifest offers 0.2.0, so
    // the critical priority it declares does not count for this release.
    EXPECT_TRUE(gated("get_update_metadata").json.starts_with(R"({"priority":"recommended")"));
    // A new signer has a new key, so the release, still signed by signer_, no longer verifies for
    // the gate. The override stays in force for the rest of the test.
    set_update_public_key_for_testing(TestSigner().public_key_text());
    publish("the new program", "the new program", phishing, "\tupdate_priority:critical");
    EXPECT_TRUE(gated("get_update_metadata").json.starts_with(R"({"priority":"recommended")"));
    // An unsigned critical manifest cannot hold a gate the interface engaged.
    ASSERT_TRUE(gated("block_for_critical_update").ok());
    const auto released = gated("release_critical_update_gate");
    ASSERT_TRUE(released.ok()) << released.json;
    // The manifest asks for read-only access, but nothing signed under the current key grants it,
    // so emergency access is refused.
    expect_error(gated("enable_update_emergency_access"), "invalid_input",
                 "This security update does not permit local emergency access");
}

// First the served build differs from the bytes that were signed, then build and signature match
// but the installer holds another key. Both must fail before program_ is replaced.
TEST_F(UpdateService, ASwappedBuildOrAnotherKeyIsNeverInstalled) {
    publish("a planted program", "the new program", "");
    auto installed = install_found();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("The downloaded update is not signed by Corvane"))
        << installed.error();

    publish("the new program", "the new program", "");
    key_ = parse_update_public_key(TestSigner().public_key_text()).value();
    installed = install_found();
    ASSERT_FALSE(installed);
    // Checked after both attempts, so it covers the swapped build as well as the wrong key.
    EXPECT_EQ(read(program_), "the old program");
}

}  // namespace update_service_test
}  // namespace
}  // namespace corvane::desktop
