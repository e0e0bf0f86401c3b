// A mail server for the tests, on a loopback address with a port of its own: it
// speaks as much SMTP as a client needs to hand over a message (EHLO, AUTH
// PLAIN, MAIL, RCPT, DATA, QUIT), offers no STARTTLS, and keeps what it got.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::cloud::testing {

struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> recipients;
    std::string data;                  // as sent, up to the final "."
    std::optional<std::string> login;  // "user:password" from AUTH PLAIN
};

class SmtpTestServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        bool refuse_recipients = false;  // 550 to every RCPT
    };
    SmtpTestServer() : SmtpTestServer(Options{}) {}
    explicit SmtpTestServer(Options options);
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::uint16_t port() const { return port_; }
    // "smtp://address:port"
    std::string url() const;
    std::vector<ReceivedMail> mails() const;
    // Sessions that ended, delivered or not.
    std::size_t sessions() const;
    bool wait_sessions(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void serve();
    void session(int fd);

    Options options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedMail> mails_;
    std::size_t sessions_ = 0;
};

}  // namespace corvane::cloud::testing
