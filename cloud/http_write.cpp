/*
 * Writes one whole response and hands back its error; stream and response must outlive the awaited
 * write.
 */
#include "cloud/http_write.hpp"

#include <boost/beast/http/write.hpp>

namespace corvane::cloud {

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream,
                                                  RawResponse& response) {
    auto [error, written] = co_await http::async_write(stream, response, kUse);
    co_return error;
}

}  // namespace corvane::cloud
