// Mail: the verification code and the reset link reach the account's owner,
// as files in the outbox or through an SMTP server, and complete their flows;
// the log names the files but never a code, a token or a password.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud/email_address.hpp"
#include "cloud/mail.hpp"
#include "cloud/smtp.hpp"
#include "cloud/tests/child.hpp"
#include "cloud/tests/fixture.hpp"
#include "cloud/tests/smtp_server.hpp"
#include "common/log.hpp"

namespace corvane::cloud::testing {
namespace {
namespace mail_test {

namespace fs = std::filesystem;

// The six digits standing on a line of their own.
std::string code_in(const std::string& mail) {
    for (std::size_t at = mail.find("\r\n    "); at != std::string::npos;
         at = mail.find("\r\n    ", at + 1)) {
        const std::string candidate = mail.substr(at + 6, 8);
        if (candidate.size() == 8 && candidate.ends_with("\r\n") &&
            std::all_of(candidate.begin(), candidate.begin() + 6,
                        [](char c) { return c >= '0' && c <= '9'; }))
            return candidate.substr(0, 6);
    }
    return {};
}

std::string token_in(const std::string& mail) {
    constexpr std::string_view kLink = "reset-password?token=";
    const auto at = mail.find(kLink);
    if (at == std::string::npos) return {};
    const std::string token = mail.substr(at + kLink.size(), 64);
    if (mail.substr(at + kLink.size() + 64, 7) != "&email=") return {};
    return token;
}

bool log_mentions(const common::LogCapture& log, std::string_view secret) {
    for (const auto& record : log.records())
        if (record.message.find(secret) != std::string::npos) return true;
    return false;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) out.push_back(entry.path());
    return out;
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST(Mail, RegistrationResendAndResetCompleteFromTheOutbox) {
    common::LogCapture log;
    common::testing::TempDir folder;
    TestServer server({}, folder.path());
    register_account(server.port(), "ann@example.com");
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("\r\nTo: <ann@example.com>\r\n"), std::string::npos);
    EXPECT_NE(mails[0].find("\r\nSubject: Your Corvane verification code\r\n"), std::string::npos);
    const std::string first_code = code_in(mails[0]);
    ASSERT_EQ(first_code.size(), 6u) << mails[0];

    const auto session = sign_in(server.port(), "ann@example.com");
    ASSERT_EQ(
        send(server.port(), "POST", "/auth/resend-verification", {}, bearer(session.access_token))
            .status,
        204u);
    mails = server.mails();
    ASSERT_EQ(mails.size(), 2u);
    const std::string code = code_in(mails[1]);
    ASSERT_EQ(code.size(), 6u);
    const auto verify = [&](const std::string& sent) {
        return send(server.port(), "POST", "/auth/verify-email",
                    common::json::dump(Json{{"code", sent}, {"email", "ann@example.com"}}))
            .status;
    };
    if (code != first_code) {
        EXPECT_EQ(verify(first_code), 400u);
    }
    EXPECT_EQ(verify(code), 204u);

    ASSERT_EQ(send(server.port(), "POST", "/auth/forgot-password", R"({"email":"ann@example.com"})")
                  .status,
              204u);
    ASSERT_EQ(send(server.port(), "POST", "/auth/forgot-password", R"({"email":"bob@example.com"})")
                  .status,
              204u);
    mails = server.mails();
    ASSERT_EQ(mails.size(), 3u);
    const std::string token = token_in(mails[2]);
    ASSERT_EQ(token.size(), 64u) << mails[2];
    EXPECT_NE(mails[2].find("&email=ann%40example.com"), std::string::npos);
    // The token to paste is the link's.
    EXPECT_NE(mails[2].find("\r\n    " + token + "\r\n"), std::string::npos);
    Json reset = register_body("ann@example.com", kOtherDoubled);
    reset["token"] = token;
    const auto done =
        send(server.port(), "POST", "/auth/reset-password", common::json::dump(reset));
    EXPECT_EQ(done.status, 200u) << done.body;

    // Private files, one log line naming each, and no secret in the log.
    EXPECT_EQ(mode_of(server.outbox()), 0700u);
    const auto files = files_in(server.outbox());
    ASSERT_EQ(files.size(), 3u);
    std::size_t named = 0;
    for (const auto& file : files) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
        named +=
            log.contains(common::LogLevel::Info, "cloud: mail to the outbox: " + file.string());
    }
    EXPECT_EQ(named, 3u);
    for (const auto& secret : {first_code, code, token})
        EXPECT_FALSE(log_mentions(log, secret)) << "the log holds a secret";
}

TEST(Mail, AnAddressThatWouldEndTheHeaderIsNeverWritten) {
    const struct {
        const char* what;
        std::string to;
    } cases[] = {
        {"a line feed", "ann@example.com\nBcc: all@example.com"},
        {"a carriage return", "ann@example.com\rBcc: all@example.com"},
        {"a NUL", std::string("ann@example.com\0x", 17)},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        const auto composed =
            compose_message(reset_message(c.to, std::string(64, 'a'), std::chrono::hours(1)),
                            kDefaultMailFrom, common::Timestamp{1714551330, 0});
        EXPECT_FALSE(composed) << c.what;
    }
    const auto fine =
        compose_message(verification_message("ann@example.com", "123456", std::chrono::hours(24)),
                        kDefaultMailFrom, common::Timestamp{1714551330, 0});
    ASSERT_TRUE(fine);
    EXPECT_NE(fine->find("\r\nDate: Wed, 01 May 2024 08:15:30 +0000\r\n"), std::string::npos);
    EXPECT_NE(fine->find("The code expires in 24 hours."), std::string::npos);
    EXPECT_EQ(fine->find('\n'), fine->find("\r\n") + 1);
}

TEST(Mail, ResendsMailToOneAddressAndRegistrationsHaveLimits) {
    using std::chrono::seconds;
    ServiceOptions options;
    options.resend_limit = RateLimit{3, seconds(3600)};
    options.mail_address_limit = RateLimit{6, seconds(24 * 3600)};
    options.registration_limit = RateLimit{3, seconds(3600)};
    options.access_token_ttl = seconds(24 * 3600);
    TestServer server(options);
    register_account(server.port(), "ann@example.com");  // mail 1
    const auto ann = sign_in(server.port(), "ann@example.com");
    const auto resend = [&] {
        return send(server.port(), "POST", "/auth/resend-verification", {},
                    bearer(ann.access_token));
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(resend().status, 204u);  // mails 2 to 4
    const auto held = resend();
    EXPECT_EQ(held.status, 429u);
    EXPECT_EQ(held.json()["retry_after_seconds"], 3600);
    server.advance_time(seconds(3600));
    EXPECT_EQ(resend().status, 204u);  // mail 5
    // Reset links go to the same address: the sixth message is the last of the day,
    // and the answer stays the same whether or not one went.
    const Json forgot{{"email", "ann@example.com"}};
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            send(server.port(), "POST", "/auth/forgot-password", common::json::dump(forgot)).status,
            204u);
    EXPECT_EQ(server.mails().size(), 6u);
    EXPECT_EQ(resend().status, 429u);

    // Ann's registration is more than an hour old: three more from this source, then
    // it waits; another source does not.
    for (const char* email : {"bob@example.com", "carol@example.com", "dave@example.com"})
        register_account(server.port(), email);
    EXPECT_EQ(send(server.port(), "POST", "/auth/register",
                   common::json::dump(register_body("erin@example.com")))
                  .status,
              429u);
    EXPECT_EQ(send_from("127.0.0.2", server.port(), "POST", "/auth/register",
                        common::json::dump(register_body("erin@example.com")))
                  .status,
              201u);
}

TEST(Mail, TheSweepRemovesOutboxMessagesOlderThanAWeek) {
    TestServer server;
    register_account(server.port(), "ann@example.com");
    ASSERT_EQ(server.mails().size(), 1u);
    std::ofstream(server.outbox() / "notes.txt") << "not the service's";
    server.advance_time(std::chrono::hours(24 * 6));
    server.call([](Service& s) { s.tick(); });
    EXPECT_EQ(server.mails().size(), 1u);
    server.advance_time(std::chrono::hours(24 * 2));
    server.call([](Service& s) { s.tick(); });
    EXPECT_TRUE(server.mails().empty());
    EXPECT_TRUE(fs::exists(server.outbox() / "notes.txt"));
}

TEST(Mail, TheProgramKeepsItsOutboxInItsDataFolder) {
    common::testing::TempDir folder;
    Child child(folder.path());
    ASSERT_NE(child.port(), 0);
    register_account(child.port(), "ann@example.com");
    ASSERT_TRUE(child.wait_for_lines("cloud: mail to the outbox: "));
    const auto files = files_in(folder.path() / kOutboxFolder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode_of(folder.path() / kOutboxFolder), 0700u);
    EXPECT_EQ(mode_of(files[0]), 0600u);
    EXPECT_EQ(child.lines_with("cloud: mail to the outbox: " + files[0].string()), 1u);
    std::ifstream in(files[0]);
    const std::string mail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string code = code_in(mail);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(child.lines_with(code), 0u);
}

TEST(Smtp, TheProgramDeliversThroughItsServerWithCredentialsFromAFile) {
    SmtpTestServer smtp;
    ASSERT_TRUE(smtp.listening());
    common::testing::TempDir folder;
    common::testing::TempDir secrets;
    const auto credentials = secrets.path() / "smtp";
    std::ofstream(credentials) << "mailer\ns3cret pass\n";
    Child child(folder.path(), {"--smtp", smtp.url(), "--mail-from", "service@example.com",
                                "--smtp-credentials", credentials.string()});
    ASSERT_NE(child.port(), 0);
    register_account(child.port(), "ann@example.com");
    ASSERT_TRUE(smtp.wait_sessions(1));
    ASSERT_TRUE(child.wait_for_lines("cloud: mail delivered by SMTP"));
    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mail_from, "<service@example.com>");
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"<ann@example.com>"});
    EXPECT_EQ(mails[0].login, "mailer:s3cret pass");
    EXPECT_NE(mails[0].data.find("From: Corvane <service@example.com>\r\n"), std::string::npos);
    const std::string code = code_in(mails[0].data);
    ASSERT_EQ(code.size(), 6u);
    // Delivered: nothing is left in the outbox, and the log holds no secret.
    EXPECT_TRUE(files_in(folder.path() / kOutboxFolder).empty());
    EXPECT_EQ(child.lines_with(code), 0u);
    EXPECT_EQ(child.lines_with("s3cret"), 0u);
}

TEST(Smtp, WhatTheServerRefusesStaysInTheOutbox) {
    common::LogCapture log;
    SmtpTestServer smtp(SmtpTestServer::Options{.refuse_recipients = true});
    ASSERT_TRUE(smtp.listening());
    common::testing::TempDir folder;
    auto mailer = SmtpMailer::start(
        SmtpSettings{.url = smtp.url(), .from = "service@example.com", .credentials = {}},
        folder.path() / "outbox");
    ASSERT_TRUE(mailer);
    const auto message =
        reset_message("ann@example.com", std::string(64, 'b'), std::chrono::hours(1));
    ASSERT_TRUE((*mailer)->send(message, common::Timestamp{1714551330, 0}));
    (*mailer)->wait_idle();
    EXPECT_TRUE(smtp.mails().empty());
    const auto kept = files_in(folder.path() / "outbox");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(log.contains_substring("kept in the outbox: " + kept[0].string()));
    EXPECT_FALSE(log_mentions(log, std::string(64, 'b')));
}

TEST(Smtp, HostileAddressesAreRefusedWhereverTakenAndNoneReachesTheServer) {
    SmtpTestServer smtp;
    ASSERT_TRUE(smtp.listening());
    common::testing::TempDir folder;
    auto mailer = SmtpMailer::start(
        SmtpSettings{.url = smtp.url(), .from = "service@example.com", .credentials = {}},
        folder.path() / "outbox");
    ASSERT_TRUE(mailer);
    SmtpMailer* smtp_mailer = mailer->get();
    ServiceOptions options;
    options.mailer = std::shared_ptr<Mailer>(std::move(*mailer));
    TestServer server(options);
    const std::string hostile[] = {
        "victim@example.com> NOTIFY=SUCCESS ORCPT=rfc822;eve@example.com",
        "Ann <ann@example.com>",
        "<ann@example.com>",
        "ann@example.com, eve@example.com",
        "ann@example.com;eve@example.com",
        "\"ann\"@example.com",
        "\"ann eve\"@example.com",
        "ann(comment)@example.com",
        "ann @example.com",
        "ann@example.com\r\nBcc: eve@example.com",
        "ann@example.com\nTo: eve@example.com",
        std::string("ann@example.com\0eve", 19),
        "ann\x7f@example.com",
        "ann@exa\tmple.com",
        "j\xC3\xBCrgen@example.com",
        "ann@@example.com",
        "ann@eve@example.com",
        "ann@",
        "@example.com",
        ".ann@example.com",
        "ann.@example.com",
        "ann..eve@example.com",
        "ann@-example.com",
        "ann@example-.com",
        "ann@example..com",
        "ann@[127.0.0.1]",
        std::string(65, 'a') + "@example.com",
        "ann@" + std::string(250, 'e') + ".com",
    };
    for (const auto& address : hostile) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(is_plain_address(address));
        EXPECT_EQ(send(server.port(), "POST", "/auth/register",
                       common::json::dump(register_body(address)))
                      .status,
                  400u);
    }
    for (const char* plain :
         {"ann@example.com", "o'brien+tag@mail.example.ie", "a=b+c-d@e", "x_y.z@sub-1.example.co"})
        EXPECT_TRUE(is_plain_address(plain)) << plain;

    // The other places an address is taken refuse them too.
    register_account(server.port(), "ann@example.com");
    const auto ann = sign_in(server.port(), "ann@example.com");
    const std::string bad = "ann@example.com> NOTIFY=SUCCESS";
    Json invite{{"grantee_email", bad},
                {"wait_hours", 24},
                {"permission", "view"},
                {"enc_vault_key_for_grantee", byte_array(32, 1)},
                {"grantor_signature", byte_array(64, 2)},
                {"ephemeral_x25519_pk", byte_array(32, 3)},
                {"created_at", "2026-05-01T08:15:30.250Z"}};
    const auto post = [&](const char* path, const Json& body) {
        return send(server.port(), "POST", path, common::json::dump(body), bearer(ann.access_token))
            .status;
    };
    EXPECT_EQ(post("/emergency-contacts/invite", invite), 400u);
    invite["grantee_email"] = "nobody@example.com";  // the body is right otherwise
    EXPECT_EQ(post("/emergency-contacts/invite", invite), 404u);
    Json share{{"recipient_email", bad},
               {"item_id", uuid_text(1)},
               {"ephemeral_x25519_pk", byte_array(32, 3)},
               {"enc_item_key_for_recipient", byte_array(48, 4)},
               {"permission", "read"},
               {"expires_at", nullptr},
               {"signature", byte_array(64, 5)},
               {"created_at", "2026-05-01T08:15:30.250Z"}};
    EXPECT_EQ(post("/shares", share), 400u);
    share["recipient_email"] = "nobody@example.com";
    EXPECT_EQ(post("/shares", share), 404u);
    EXPECT_EQ(
        send(server.port(), "GET", "/users/ann%40example.com%3E%20NOTIFY%3DSUCCESS/share-pubkeys",
             {}, bearer(ann.access_token))
            .status,
        400u);
    // An account stored before the check (made here by the controls) gets no mail.
    AccountSpec stored;
    stored.email = "eve@example.com>, victim@example.com";
    stored.auth_hash = kHash;
    ASSERT_TRUE(server.create_account(stored));
    EXPECT_EQ(send(server.port(), "POST", "/auth/forgot-password",
                   common::json::dump(Json{{"email", "eve@example.com>, victim@example.com"}}))
                  .status,
              204u);

    smtp_mailer->wait_idle();
    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);  // ann's verification code
    EXPECT_EQ(mails[0].mail_from, "<service@example.com>");
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"<ann@example.com>"});
    EXPECT_EQ(mails[0].data.find("eve@"), std::string::npos);
    EXPECT_EQ(mails[0].data.find("victim@"), std::string::npos);
}

TEST(Smtp, TlsIsRequiredOffLoopback) {
    const struct {
        const char* url;
        std::optional<SmtpTls> tls;
    } cases[] = {
        {"smtp://127.0.0.1:2525", SmtpTls::NotRequired},
        {"smtp://localhost", SmtpTls::NotRequired},
        {"smtp://[::1]:25", SmtpTls::NotRequired},
        {"smtp://mail.example.com:587", SmtpTls::StartTlsRequired},
        {"smtp://127.0.0.1.example.com", SmtpTls::StartTlsRequired},
        {"smtps://mail.example.com", SmtpTls::Implicit},
        {"smtps://localhost:465", SmtpTls::Implicit},
        {"http://mail.example.com", std::nullopt},
        {"smtp://user:secret@mail.example.com", std::nullopt},
        {"mail.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto tls = smtp_tls(c.url);
        EXPECT_EQ(tls.has_value(), c.tls.has_value()) << c.url;
        if (tls && c.tls) {
            EXPECT_EQ(*tls, *c.tls) << c.url;
        }
    }
}

// This computer's own name, when it resolves to a loopback address: a server
// there is reached by a name the service must not take for loopback.
std::optional<std::pair<std::string, std::string>> own_name_on_loopback() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    char text[64] = {};
    ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (!std::string_view(text).starts_with("127.")) return std::nullopt;
    return std::pair<std::string, std::string>(name, text);
}

TEST(Smtp, AServerByNameThatOffersNoStartTlsGetsNoMessage) {
    const auto own = own_name_on_loopback();
    if (!own) GTEST_SKIP() << "this computer's name does not resolve to a loopback address";
    SmtpTestServer smtp(SmtpTestServer::Options{.address = own->second});
    ASSERT_TRUE(smtp.listening());
    common::testing::TempDir folder;
    const std::string url = "smtp://" + own->first + ":" + std::to_string(smtp.port());
    ASSERT_EQ(smtp_tls(url), SmtpTls::StartTlsRequired);
    auto mailer = SmtpMailer::start(
        SmtpSettings{.url = url, .from = "service@example.com", .credentials = {}},
        folder.path() / "outbox");
    ASSERT_TRUE(mailer);
    ASSERT_TRUE(
        (*mailer)->send(verification_message("ann@example.com", "654321", std::chrono::hours(24)),
                        common::Timestamp{1714551330, 0}));
    (*mailer)->wait_idle();
    EXPECT_TRUE(smtp.mails().empty());
    EXPECT_EQ(files_in(folder.path() / "outbox").size(), 1u);
}

TEST(Smtp, CredentialsComeFromAFileOrTheEnvironment) {
    common::testing::TempDir folder;
    const auto file = folder.path() / "smtp";
    std::ofstream(file) << "mailer\r\npass word\r\n";
    const auto from_file = smtp_credentials(file);
    ASSERT_TRUE(from_file && *from_file);
    EXPECT_EQ((*from_file)->user, "mailer");
    EXPECT_EQ((*from_file)->password.view(), "pass word");
    std::ofstream(folder.path() / "short") << "mailer\n";
    EXPECT_FALSE(smtp_credentials(folder.path() / "short"));
    EXPECT_FALSE(smtp_credentials(folder.path() / "missing"));

    ::unsetenv("CORVANE_SMTP_USER");
    ::unsetenv("CORVANE_SMTP_PASSWORD");
    const auto none = smtp_credentials(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ::setenv("CORVANE_SMTP_USER", "mailer", 1);
    EXPECT_FALSE(smtp_credentials(std::nullopt));
    ::setenv("CORVANE_SMTP_PASSWORD", "from env", 1);
    const auto from_env = smtp_credentials(std::nullopt);
    ASSERT_TRUE(from_env && *from_env);
    EXPECT_EQ((*from_env)->password.view(), "from env");
    ::unsetenv("CORVANE_SMTP_USER");
    ::unsetenv("CORVANE_SMTP_PASSWORD");
}

}  // namespace mail_test
}  // namespace
}  // namespace corvane::cloud::testing
