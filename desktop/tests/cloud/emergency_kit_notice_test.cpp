// The emergency kit export's notice to the cloud service in-process: sent for the signed-in
// account after the kit is written, and never a reason for the command to fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cloud/routes/emergency_kit.hpp"
#include "common/log.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/sync_manager.hpp"
#include "desktop/testing/account_fixture.hpp"

namespace corvane::desktop::account_testing {
namespace {
namespace emergency_kit_notice_test {

using common::json::Value;

// Two views of the same notice are kept apart: noted() asks the service what it stored for an
// account, and notices() lists the requests that reached it. They are checked separately from
// server_notified, which is only what the command itself believes.
class EmergencyKitNotice : public CloudClientTest {
protected:
    Client& registered(std::string_view name, std::string_view email) {
        Client& client = new_client(name);
        Value body = Value::object();
        body["email"] = std::string(email);
        body["password"] = "correct horse battery staple";
        const Result result = run(client, "register", body);
        EXPECT_TRUE(result.ok()) << result.json;
        return client;
    }
    // The path is the same on every call, so a test that must see a new file removes the old one
    // first.
    Result export_kit(Client& client) {
        Value body = Value::object();
        body["path"] = (client.dir / "kit.pdf").string();
        return run(client, "export_emergency_kit_pdf", body);
    }
    // An empty result means the service has no download on record for that account.
    std::optional<std::string> noted(const std::string& email) {
        return server_->call([&](cloud::Service& service) {
            return cloud::emergency_kit_downloaded_at(service, email);
        });
    }
    // The requests are copied out in the order they were recorded, so the result stays usable
    // after the server's list is cleared.
    std::vector<cloud::RecordedRequest> notices() {
        std::vector<cloud::RecordedRequest> out;
        for (auto& request : server_->requests())
            if (request.route == cloud::routes::kEmergencyKitDownloaded) out.push_back(request);
        return out;
    }
};

TEST_F(EmergencyKitNotice, TheServiceLearnsOfTheSignedInAccountsKit) {
    // A second account exists only to show that the notice is recorded for ann and not for
    // everyone.
    registered("bob", "bob@example.com");
    Client& ann = registered("ann", "ann@example.com");
    // The capture starts after the registrations, so it holds just what the export logs.
    common::LogCapture log;
    const Result result = export_kit(ann);
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_TRUE(result.value().at("server_notified").get<bool>());
    EXPECT_TRUE(std::filesystem::exists(ann.dir / "kit.pdf"));
    EXPECT_TRUE(noted("ann@example.com"));
    EXPECT_FALSE(noted("bob@example.com"));

    const auto sent = notices();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/v1/auth/account/emergency-kit/downloaded");
    // The body names no account, so the bearer token checked below is what ties the notice to ann.
    EXPECT_EQ(sent[0].body, "{}");
    const auto config = ann.state->sync_manager()->get_config();
    ASSERT_TRUE(config);
    // The flag gathers over all headers, so one that comes after the match can't undo it.
    bool bearer = false;
    for (const auto& [name, value] : sent[0].headers)
        bearer |= name == "authorization" &&
                  value == "Bearer " + std::string(config->access_token.view());
    EXPECT_TRUE(bearer);
    EXPECT_TRUE(log.contains_substring("server_notified=true)"));
    // The bearer token is a header never written to the log.
    EXPECT_FALSE(log.contains_substring(config->access_token.view()));
}

// The parts share one client, and signing out comes last because the parts before it need the
// cloud configuration.
TEST_F(EmergencyKitNotice, AFailedOrImpossibleNoticeStillSavesTheKit) {
    Client& ann = registered("ann", "ann@example.com");
    cloud::Injection refusal;
    refusal.status = 404;
    cloud::Injection hang_up;
    hang_up.drop_connection = true;
    struct Case {
        const char* what;
        const cloud::Injection& injection;
        std::string_view warning;
    };
    const Case cases[] = {
        {"a refusal", refusal, "emergency-kit/downloaded \u2192 HTTP 404 Not Found"},
        {"no answer", hang_up, "emergency-kit/downloaded notify failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the file of an earlier export would satisfy the check below. On the first
        // pass there is nothing to remove, which is not an error.
        std::filesystem::remove(ann.dir / "kit.pdf");
        server_->inject(cloud::routes::kEmergencyKitDownloaded, c.injection);
        // A new capture for each case keeps the first case's warning from passing for the
        // second's.
        common::LogCapture log;
        const Result result = export_kit(ann);
        // What was planted is cleared, so the next export gets the service's own answer.
        server_->clear_injections();

        ASSERT_TRUE(result.ok()) << result.json;
        EXPECT_FALSE(result.value().at("server_notified").get<bool>());
        EXPECT_TRUE(std::filesystem::exists(ann.dir / "kit.pdf"));
        bool warned = false;
        for (const auto& record : log.records())
            warned |=
                record.level == common::LogLevel::Warn && record.message.starts_with(c.warning);
        EXPECT_TRUE(warned);
    }
    // The service acted on the notice whose answer was dropped; the command, which heard
    // nothing, still said it was not notified.
    EXPECT_TRUE(noted("ann@example.com"));

    // Slashes that end the configured address leave one before the path.
    auto config = ann.state->sync_manager()->get_config();
    ASSERT_TRUE(config);
    config->server_url += "//";
    auto& sync = *ann.state->sync_manager();
    // The version and the session generation are read at the call itself. The result must be
    // asserted: if the new address weren't taken, the old one would still give the expected path
    // and the check would show nothing.
    ASSERT_TRUE(sync.configure_if_current(*config, sync.configuration_version(),
                                          ann.state->session()->session_snapshot().generation));
    // The notices of the exports above are dropped, so the count of one is this export's alone.
    server_->clear_requests();
    ASSERT_TRUE(export_kit(ann).value().at("server_notified").get<bool>());
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].path, "/api/v1/auth/account/emergency-kit/downloaded");

    // Signed out of the cloud: the kit is saved and nothing is sent.
    sync.clear();
    server_->clear_requests();
    const Result offline = export_kit(ann);
    ASSERT_TRUE(offline.ok()) << offline.json;
    // The member is there, as false, even when no notice was tried.
    EXPECT_FALSE(offline.value().at("server_notified").get<bool>());
    EXPECT_TRUE(notices().empty());
}

}  // namespace emergency_kit_notice_test
}  // namespace
}  // namespace corvane::desktop::account_testing
