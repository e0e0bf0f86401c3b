// Asio's types by name only, for headers that take or return them by reference or
// name them in a declaration, so that their includers need not parse Asio. A task
// declared here is spelled with its executor, boost::asio::awaitable<T,
// boost::asio::any_io_executor>, the same type as the boost::asio::awaitable<T> of
// its definition: only <boost/asio/awaitable.hpp> gives the executor its default.
#pragma once

namespace boost::asio {

class any_io_executor;
class thread_pool;
template <typename T, typename Executor>
class awaitable;

}  // namespace boost::asio
