/*
 * Accepts mail on the caller's thread and hands it to a mail server from one worker thread, with
 * an outbox for what the server does not take. SmtpMailer::start() settles the TLS mode from the
 * URL and launches run(). After that, send() checks and queues a message, run() takes the oldest
 * one to deliver(), and a failure ends in keep_in_outbox(). The mutex guards the queue and the two
 * flags, and one condition variable announces changes to them.
 */
#include "cloud/smtp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "cloud/email_address.hpp"
#include "common/log.hpp"

namespace corvane::cloud {

namespace {

// Messages waiting for the mail server beyond this go to the outbox at once.
constexpr std::size_t kMaxQueued = 1000;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A missing part comes back from libcurl as an error code, hence nullopt. The text is libcurl's
// allocation, so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// By the URL's own text: a name that merely resolves to this computer gets TLS.
bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

// The upload callback's reader over the composed message.
struct Upload {
    std::string_view rest;
};

// Each call hands over the next piece, and 0 means the end. With a 16384-byte buffer, a 40000-byte
// message goes out as 16384, 16384 and 7232 bytes.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload.rest.size());
    std::memcpy(buffer, upload.rest.data(), n);
    upload.rest.remove_prefix(n);
    return n;
}

}  // namespace

std::expected<SmtpTls, std::string> smtp_tls(std::string_view text) {
    init_curl();
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return std::unexpected("--smtp wants a URL such as smtp://mail.example.com:587");
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "smtp" && *scheme != "smtps"))
        return std::unexpected("--smtp wants an smtp:// or smtps:// URL");
    if (!host || host->empty()) return std::unexpected("--smtp wants a URL with a host");
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
        return std::unexpected(
            "--smtp takes no credentials in the URL: give them in --smtp-credentials FILE or in "
            "CORVANE_SMTP_USER and CORVANE_SMTP_PASSWORD");
    if (*scheme == "smtps") return SmtpTls::Implicit;
    return loopback_host(*host) ? SmtpTls::NotRequired : SmtpTls::StartTlsRequired;
}

std::expected<std::optional<SmtpCredentials>, std::string> smtp_credentials(
    const std::optional<std::filesystem::path>& file) {
    if (file) {
        std::ifstream in(*file);
        std::string user;
        std::string password;
        // A file with a single line fails at the second getline, while an empty second line passes
        // as an empty password.
        if (!in || !std::getline(in, user) || !std::getline(in, password) || user.empty())
            return std::unexpected("cannot read a user name and a password from " + file->string());
        if (!user.empty() && user.back() == '\r') user.pop_back();
        if (!password.empty() && password.back() == '\r') password.pop_back();
        SmtpCredentials out{.user = std::move(user), .password = common::SecretString(password)};
        std::fill(password.begin(), password.end(), '\0');
        return std::optional(std::move(out));
    }
    const char* user = std::getenv("CORVANE_SMTP_USER");
    const char* password = std::getenv("CORVANE_SMTP_PASSWORD");
    if (user == nullptr && password == nullptr) return std::optional<SmtpCredentials>{};
    if (user == nullptr || password == nullptr || *user == '\0')
        return std::unexpected("CORVANE_SMTP_USER and CORVANE_SMTP_PASSWORD go together");
    return std::optional(SmtpCredentials{.user = user, .password = common::SecretString(password)});
}

std::expected<std::unique_ptr<SmtpMailer>, std::string> SmtpMailer::start(
    SmtpSettings settings, std::filesystem::path outbox) {
    auto tls = smtp_tls(settings.url);
    if (!tls) return std::unexpected(std::move(tls.error()));
    if (settings.from.empty()) return std::unexpected("--smtp needs --mail-from ADDRESS");
    if (!is_plain_address(settings.from))
        return std::unexpected("--mail-from wants a plain address such as service@example.com");
    std::unique_ptr<SmtpMailer> mailer(
        new SmtpMailer(std::move(settings), *tls, std::move(outbox)));
    // Started only when the object is complete, because run() uses its members at once. The raw
    // pointer stays valid since the destructor joins the thread.
    mailer->worker_ = std::thread([raw = mailer.get()] { raw->run(); });
    return mailer;
}

// outbox_ reads settings_.from because the parameter has been moved from by then. This relies on
// settings_ being declared before outbox_ in the class.
SmtpMailer::SmtpMailer(SmtpSettings settings, SmtpTls tls, std::filesystem::path outbox)
    : settings_(std::move(settings)), tls_(tls), outbox_(std::move(outbox), settings_.from) {}

// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep. The join waits out the transfer under way and the outbox writes after it.
SmtpMailer::~SmtpMailer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// Success means accepted, not delivered; later failures show only in the log and the outbox. The
// text composed here is dropped, and deliver() composes it again with the same timestamp.
std::expected<void, std::string> SmtpMailer::send(const MailMessage& message,
                                                  common::Timestamp now) {
    // Checked here, so that a message no server could take is refused at once.
    if (auto composed = compose_message(message, settings_.from, now); !composed)
        return std::unexpected(std::move(composed.error()));
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && queue_.size() < kMaxQueued) {
            queue_.push_back(Queued{message, now});
            // run() and wait_idle() both sleep on changed_, so notify_one could wake the wrong one
            // and leave the message waiting.
            changed_.notify_all();
            return {};
        }
    }
    keep_in_outbox(message, now, "the queue for the mail server is full");
    return {};
}

void SmtpMailer::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !delivering_; });
}

void SmtpMailer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Tested before the next message is taken, so at shutdown the queued messages skip the
        // server and go to the outbox.
        if (stopping_) break;
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        // Set in the same locked stretch as the pop; otherwise wait_idle() could see an empty
        // queue and return while this message is still undelivered.
        delivering_ = true;
        lock.unlock();
        if (auto delivered = deliver(next.message, next.at); !delivered) {
            keep_in_outbox(next.message, next.at, delivered.error());
        } else {
            common::log_info("cloud: mail delivered by SMTP");
        }
        lock.lock();
        delivering_ = false;
        changed_.notify_all();
    }
    // Nothing queued is lost at the end: it waits in the outbox.
    std::deque<Queued> left;
    // With stopping_ set, send() queues nothing more, so this takes the last messages and they can
    // be written without holding the mutex.
    left.swap(queue_);
    lock.unlock();
    for (const auto& queued : left)
        keep_in_outbox(queued.message, queued.at, "the service stopped before delivering it");
    lock.lock();
    changed_.notify_all();
}

std::expected<void, std::string> SmtpMailer::deliver(const MailMessage& message,
                                                     common::Timestamp now) {
    // Composing checks both addresses: the envelope below is built only from
    // addresses that passed.
    auto text = compose_message(message, settings_.from, now);
    if (!text) return std::unexpected(std::move(text.error()));
    init_curl();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected("cannot start a mail transfer");
    CURL* h = handle.get();
    const std::string from = "<" + settings_.from + ">";
    std::unique_ptr<curl_slist, SlistDeleter> recipients(
        curl_slist_append(nullptr, ("<" + message.to + ">").c_str()));
    if (!recipients) return std::unexpected("cannot start a mail transfer");
    // Upload only views the text, and libcurl does not copy the recipient list or the error
    // buffer, so all of them must live through curl_easy_perform.
    Upload upload{*text};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // CURLUSESSL_ALL makes the transfer fail when TLS cannot be set up, instead of going on in
    // plain text. The casts are needed because curl_easy_setopt is variadic and reads a long here.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     tls_ == SmtpTls::NotRequired ? static_cast<long>(CURLUSESSL_NONE)
                                                  : static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which would affect the whole process and not
    // just this thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(settings_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    // Makes libcurl send a message; with recipients but no upload it would ask the server to
    // verify the address instead.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text->size()));
    if (settings_.credentials) {
        curl_easy_setopt(h, CURLOPT_USERNAME, settings_.credentials->user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.credentials->password.data());
    }
    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK)
        return std::unexpected(error_text[0] != '\0' ? std::string(error_text)
                                                     : std::string(curl_easy_strerror(result)));
    return {};
}

// The last resort for a message: a failed write is logged and not returned, so callers carry on
// either way.
void SmtpMailer::keep_in_outbox(const MailMessage& message, common::Timestamp now,
                                std::string_view reason) {
    auto path = outbox_.write(message, now);
    if (!path) {
        common::log_error("cloud: mail not delivered (" + std::string(reason) +
                          ") and not kept: " + path.error());
        return;
    }
    common::log_warn("cloud: mail not delivered by SMTP (" + std::string(reason) +
                     "); kept in the outbox: " + path->string());
}

}  // namespace corvane::cloud
