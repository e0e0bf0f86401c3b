// The messages the service mails (the verification code, the reset link), and
// where they go: a Mailer, either the outbox folder (mail.cpp) or SMTP
// (smtp.cpp). The texts hold a code or a token, so no line about a message
// ever quotes it; the log names the message's file or its fate only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace corvane::cloud {

struct MailMessage {
    std::string to;
    std::string subject;
    std::string body;  // plain text, lines ending in "\n"
};

// Takes a message for delivery. The service's thread calls it, so it never
// waits on the network.
class Mailer {
public:
    virtual ~Mailer() = default;
    // Written, or handed on for delivery; the text of the failure otherwise.
    virtual std::expected<void, std::string> send(const MailMessage& message,
                                                  common::Timestamp now) = 0;
    // Removes the messages kept in an outbox that are older than `keep`.
    virtual void prune(common::Timestamp /*now*/, std::chrono::seconds /*keep*/) {}
};

// The address the messages come from when none is configured.
inline constexpr std::string_view kDefaultMailFrom = "corvane-cloud@localhost";

// The message as an RFC 5322 file (CRLF lines, UTF-8 text). Refuses a sender or
// a recipient that is not a plain address (email_address.hpp), which could add a
// recipient or a header, or end one.
std::expected<std::string, std::string> compose_message(const MailMessage& message,
                                                        std::string_view from,
                                                        common::Timestamp now);

MailMessage verification_message(std::string_view to, std::string_view code,
                                 std::chrono::seconds valid_for);
MailMessage reset_message(std::string_view to, std::string_view token,
                          std::chrono::seconds valid_for);
// To the owner of an account whose pending sign-in (the master password right)
// was ended after `wrong` wrong second factors at `when`.
MailMessage second_factor_alert_message(std::string_view to, std::size_t wrong,
                                        common::Timestamp when);

// Each message a file of its own in `folder` (made 0700; files 0600, never
// replaced), named after its time, its place among this run's messages and a
// random part, so that names sort in the order of writing; one log line names
// the file.
class OutboxMailer final : public Mailer {
public:
    explicit OutboxMailer(std::filesystem::path folder,
                          std::string from = std::string(kDefaultMailFrom));
    std::expected<void, std::string> send(const MailMessage& message,
                                          common::Timestamp now) override;
    // The same, giving the file written: the SMTP mailer keeps what it could not
    // deliver here.
    std::expected<std::filesystem::path, std::string> write(const MailMessage& message,
                                                            common::Timestamp now);
    // Removes the files of this folder named as written here whose time is more
    // than `keep` before `now`; other files stay.
    void prune(common::Timestamp now, std::chrono::seconds keep) override;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string from_;
    // Files of one second are named in the order they were written.
    std::atomic<std::uint64_t> written_{0};
};

// The outbox inside a data folder; existing folders depend on the name.
inline constexpr std::string_view kOutboxFolder = "outbox";

}  // namespace corvane::cloud
