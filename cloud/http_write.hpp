// The one writer of HTTP answers. Beast's write of a response is a heavy
// template; it is instantiated once, in a unit of its own.
#pragma once

#include "cloud/server_state.hpp"

namespace corvane::cloud {

using RawResponse = http::response<http::string_body>;

asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, RawResponse& response);

}  // namespace corvane::cloud
