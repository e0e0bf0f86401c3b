// An https server on 127.0.0.1 that stands in for an outside service (web sites for
// the icon fetch, the breach range service), with a self-signed certificate made at
// start for the names it stands in for. Each path answers a fixed response; every
// request is recorded with its headers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvane::core::testing {

struct TestResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Never answered: the request is held until the server stops (a client's
    // time-out).
    bool hang = false;
};

struct RecordedRequest {
    std::string target;
    // Names in lower case, in the order sent.
    std::vector<std::pair<std::string, std::string>> headers;
};

class TlsTestServer {
public:
    // `names`: the DNS names the certificate holds.
    TlsTestServer(const std::filesystem::path& folder, const std::vector<std::string>& names)
        : ca_file_(folder / "test-ca.pem") {
        make_certificate(names);
        ssl_.use_certificate_chain(boost::asio::buffer(cert_pem_));
        ssl_.use_private_key(boost::asio::buffer(key_pem_), boost::asio::ssl::context::pem);
        std::ofstream(ca_file_) << cert_pem_;
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsTestServer() {
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        });
        io_.stop();
        thread_.join();
        {
            // A client may keep an idle connection open for reuse: end every one,
            // and every held request, so that the connection threads return.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto& socket : sockets_) {
                boost::system::error_code ignored;
                socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            }
        }
        released_.notify_all();
        for (auto& connection : connections_) connection.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::filesystem::path& ca_file() const { return ca_file_; }

    void on(const std::string& path, TestResponse response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }
    // Answers every path without a response of its own (else 404), on the
    // connection's thread: for answers too many or too large to hold at once.
    void otherwise(std::function<TestResponse(const std::string&)> answer) {
        std::lock_guard lock(mutex_);
        otherwise_ = std::move(answer);
    }
    // Called on the connection's thread with each request's target before it is
    // answered, while the client waits for the answer.
    void before_answer(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        before_answer_ = std::move(hook);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> targets;
        for (const auto& request : recorded_) targets.push_back(request.target);
        return targets;
    }
    std::vector<RecordedRequest> recorded() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    // Connections accepted so far: a client that keeps its connections opens no more.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return sockets_.size();
    }
    void clear_requests() {
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }

private:
    void make_certificate(const std::vector<std::string>& names) {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                                &EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86'400);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* subject = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(names.front().c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(cert.get(), subject);
        std::string san;
        for (const auto& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        for (const auto& [nid, value] :
             {std::pair{NID_subject_alt_name, san},
              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert.get(), key.get(), EVP_sha256());
        cert_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
        key_pem_ = to_pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }
    template <class Write>
    static std::string to_pem(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        write(bio.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    void accept() {
        acceptor_.async_accept(
            [this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
                if (error) return;
                // An answer goes out in several writes (TLS records): without this, each
                // waits for the client's delayed acknowledgement of the one before.
                boost::system::error_code ignored;
                socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
                // Its own thread each: a client may hold one connection open while it
                // opens another (a redirect to a second host).
                auto shared = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
                {
                    std::lock_guard lock(mutex_);
                    sockets_.push_back(shared);
                }
                connections_.emplace_back([this, shared] { serve(*shared); });
                accept();
            });
    }

    // Each connection kept open for as many requests as the client sends.
    // The socket stays owned by sockets_, so that the destructor can shut it down.
    void serve(boost::asio::ip::tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, ssl_);
        boost::system::error_code error;
        stream.handshake(boost::asio::ssl::stream_base::server, error);
        if (error) return;
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            http::read(stream, buffer, request, error);
            if (error) return;
            const std::string target(request.target());
            TestResponse response{404, {}, "", false};
            std::function<void(const std::string&)> hook;
            std::function<TestResponse(const std::string&)> otherwise;
            {
                std::lock_guard lock(mutex_);
                RecordedRequest recorded{target, {}};
                for (const auto& field : request) {
                    std::string name(field.name_string());
                    for (char& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    recorded.headers.emplace_back(std::move(name), std::string(field.value()));
                }
                recorded_.push_back(std::move(recorded));
                if (auto found = routes_.find(target); found != routes_.end())
                    response = found->second;
                else
                    otherwise = otherwise_;
                hook = before_answer_;
            }
            if (otherwise) response = otherwise(target);
            if (hook) hook(target);
            if (response.hang) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [&] { return stopping_; });
                return;
            }
            http::response<http::string_body> answer(static_cast<http::status>(response.status),
                                                     11);
            for (const auto& [name, value] : response.headers) answer.set(name, value);
            answer.body() = response.body;
            answer.prepare_payload();
            http::write(stream, answer, error);
            if (error) return;
        }
    }

    std::filesystem::path ca_file_;
    std::string cert_pem_;
    std::string key_pem_;
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by the accepting thread only
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::map<std::string, TestResponse> routes_;
    std::vector<RecordedRequest> recorded_;
    std::function<void(const std::string&)> before_answer_;
    std::function<TestResponse(const std::string&)> otherwise_;
};

}  // namespace corvane::core::testing
