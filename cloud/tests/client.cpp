#include "cloud/tests/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <limits>

#include "common/json/value.hpp"

namespace corvane::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<std::string> Reply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

common::json::Value Reply::json() const {
    auto parsed = common::json::parse(body);
    return parsed ? *parsed : common::json::Value(nullptr);
}

HeaderList bearer(const std::string& access_token) {
    return {{"Authorization", "Bearer " + access_token}};
}

Reply send(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body, const HeaderList& headers, bool raw_target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code error;
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) return {};
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(raw_target ? target : "/api/v1" + target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    request.prepare_payload();
    http::write(stream, request, error);
    Reply reply;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(stream, buffer, parser, error);
    if (error) return reply;
    const auto& response = parser.get();
    reply.status = response.result_int();
    for (const auto& field : response)
        reply.headers.emplace_back(lower(std::string(field.name_string())),
                                   std::string(field.value()));
    reply.body = response.body();
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    return reply;
}

}  // namespace corvane::cloud::testing
