// Mail delivery by SMTP through libcurl, for a service configured with
// `--smtp URL`. Delivery runs on a thread of its own, so the service's thread
// never waits on a mail server; a message that cannot be delivered is kept in
// the outbox instead, and the log says so. TLS is required off loopback:
// smtps:// from the first byte, or smtp:// with STARTTLS.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/mail.hpp"
#include "common/secret.hpp"

namespace corvane::cloud {

enum class SmtpTls {
    Implicit,          // smtps://
    StartTlsRequired,  // smtp:// to another host: the server must offer STARTTLS
    NotRequired,       // smtp:// to this computer
};

// The TLS a URL gets; an error for another scheme, a URL without a host, or
// credentials in the URL (they belong in a file or the environment, not in a
// command line every user can read).
std::expected<SmtpTls, std::string> smtp_tls(std::string_view url);

struct SmtpCredentials {
    std::string user;
    common::SecretString password;
};

// From `file` (the user name on its first line, the password on its second),
// else from CORVANE_SMTP_USER and CORVANE_SMTP_PASSWORD; none when neither is
// there. An error when the file cannot be read or only one variable is set.
std::expected<std::optional<SmtpCredentials>, std::string> smtp_credentials(
    const std::optional<std::filesystem::path>& file);

struct SmtpSettings {
    std::string url;
    std::string from;  // the envelope sender and the From header
    std::optional<SmtpCredentials> credentials;
    std::chrono::seconds timeout{60};
};

class SmtpMailer final : public Mailer {
public:
    // Checks the URL and starts the delivery thread. Undelivered messages go
    // to `outbox`.
    static std::expected<std::unique_ptr<SmtpMailer>, std::string> start(
        SmtpSettings settings, std::filesystem::path outbox);
    // Delivers the message under way, keeps the ones still queued in the
    // outbox, and ends the thread.
    ~SmtpMailer() override;
    SmtpMailer(const SmtpMailer&) = delete;
    SmtpMailer& operator=(const SmtpMailer&) = delete;

    // Queues the message; a full queue sends it to the outbox at once.
    std::expected<void, std::string> send(const MailMessage& message,
                                          common::Timestamp now) override;

    // The outbox keeps only what the server did not take.
    void prune(common::Timestamp now, std::chrono::seconds keep) override {
        outbox_.prune(now, keep);
    }

    // Waits until the queue is empty and no delivery is under way (tests).
    void wait_idle();

private:
    SmtpMailer(SmtpSettings settings, SmtpTls tls, std::filesystem::path outbox);
    void run();
    std::expected<void, std::string> deliver(const MailMessage& message, common::Timestamp now);
    void keep_in_outbox(const MailMessage& message, common::Timestamp now, std::string_view reason);

    struct Queued {
        MailMessage message;
        common::Timestamp at;
    };

    SmtpSettings settings_;
    SmtpTls tls_;
    OutboxMailer outbox_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace corvane::cloud
