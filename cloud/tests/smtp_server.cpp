/*
 * Listens on a free port and plays one SMTP session after another on a background thread, keeping
 * the messages for the test to inspect. The constructor binds and starts the loop in serve(),
 * which accepts a connection, runs session() on it to its end and then counts it. The test's
 * thread and the server's share mails_ and sessions_ under mutex_. A message is stored before its
 * session is counted, so a test that waits for the session count can then read the mail.
 */
#include "cloud/tests/smtp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "common/encoding.hpp"

namespace corvane::cloud::testing {

namespace {

// Reads CRLF lines from a socket, a bounded wait for each.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Bytes past the first CRLF stay in buffer_ for the next call, since one recv may bring
    // several lines or part of one. Nullopt means 20 seconds without data, a closed connection or
    // an error; an unfinished line is not returned.
    std::optional<std::string> next() {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            pollfd wanted{fd_, POLLIN, 0};
            if (::poll(&wanted, 1, 20'000) <= 0) return std::nullopt;
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// MSG_NOSIGNAL keeps a client that has hung up from killing the test process with SIGPIPE.
void reply(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// "\0user\0password" in base64 as "user:password".
std::optional<std::string> plain_login(std::string_view encoded) {
    auto decoded = common::base64_decode(encoded);
    if (!decoded) return std::nullopt;
    const std::string text(decoded->begin(), decoded->end());
    // The text before the first NUL, the authorization identity, is ignored. For "\0ann\0pw",
    // first is 0 and second is 4, which gives "ann:pw".
    const auto first = text.find('\0');
    const auto second = text.find('\0', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    return text.substr(first + 1, second - first - 1) + ":" + text.substr(second + 1);
}

}  // namespace

SmtpTestServer::SmtpTestServer(Options options) : options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname reads
    // the number back below.
    address.sin_port = 0;
    if (listener_ < 0 || ::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return;
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when port_ is set and the members are constructed, because serve() uses them
    // at once. After a failed setup there is no thread and listening() is false.
    thread_ = std::thread([this] { serve(); });
}

SmtpTestServer::~SmtpTestServer() {
    // The flag ends the loop, shutdown wakes a waiting poll, and the descriptor is closed only
    // after the join so that the thread cannot poll a number that has been reused.
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string SmtpTestServer::url() const {
    return "smtp://" + options_.address + ":" + std::to_string(port_);
}

std::vector<ReceivedMail> SmtpTestServer::mails() const {
    std::lock_guard lock(mutex_);
    return mails_;
}

std::size_t SmtpTestServer::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

bool SmtpTestServer::wait_sessions(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sessions_ >= count; });
}

void SmtpTestServer::serve() {
    while (!stopping_) {
        pollfd wanted{listener_, POLLIN, 0};
        // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
        if (::poll(&wanted, 1, 100) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        session(fd);
        ::close(fd);
        {
            std::lock_guard lock(mutex_);
            ++sessions_;
        }
        changed_.notify_all();
    }
}

void SmtpTestServer::session(int fd) {
    LineReader lines(fd);
    ReceivedMail mail;
    reply(fd, "220 test ESMTP\r\n");
    while (auto line = lines.next()) {
        const std::string verb = upper(line->substr(0, line->find(' ')));
        if (verb == "EHLO" || verb == "HELO") {
            reply(fd, "250-test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
        } else if (verb == "AUTH") {
            std::string_view rest = std::string_view(*line).substr(4);
            while (rest.starts_with(' ')) rest.remove_prefix(1);
            if (!upper(rest).starts_with("PLAIN")) {
                reply(fd, "504 only PLAIN\r\n");
                continue;
            }
            // PLAIN was matched on an upper-case copy; rest still has its own case, which base64
            // depends on.
            rest.remove_prefix(5);
            while (rest.starts_with(' ')) rest.remove_prefix(1);
            std::string encoded(rest);
            // The credentials may come on the AUTH line or, after an empty 334 prompt, on the next
            // one.
            if (encoded.empty()) {
                reply(fd, "334 \r\n");
                auto answer = lines.next();
                if (!answer) return;
                encoded = *answer;
            }
            mail.login = plain_login(encoded);
            reply(fd, mail.login ? "235 ok\r\n" : "535 no\r\n");
        } else if (verb == "MAIL") {
            mail.mail_from = line->substr(line->find(':') + 1);
            reply(fd, "250 ok\r\n");
        } else if (verb == "RCPT") {
            if (options_.refuse_recipients) {
                reply(fd, "550 no such user\r\n");
                continue;
            }
            mail.recipients.push_back(line->substr(line->find(':') + 1));
            reply(fd, "250 ok\r\n");
        } else if (verb == "DATA") {
            reply(fd, "354 go on\r\n");
            std::string data;
            while (auto body = lines.next()) {
                if (*body == ".") break;
                data += *body + "\r\n";
            }
            mail.data = std::move(data);
            {
                // Stored before the 250 goes out, so a client that has its answer finds the mail
                // in mails().
                std::lock_guard lock(mutex_);
                mails_.push_back(mail);
            }
            reply(fd, "250 queued\r\n");
        } else if (verb == "QUIT") {
            reply(fd, "221 bye\r\n");
            return;
        } else if (verb == "RSET" || verb == "NOOP") {
            reply(fd, "250 ok\r\n");
        } else {
            reply(fd, "502 not here\r\n");
        }
    }
}

}  // namespace corvane::cloud::testing
