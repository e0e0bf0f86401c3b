// The async runtime: one io_context run by a small pool of threads, where async commands
// and background tasks run as coroutines, and the blocking pool for key derivation,
// database, file and keychain work and the blocking cloud requests, awaited from those
// coroutines through on_blocking_pool (blocking_pool.hpp). It is the program's only
// blocking pool; the icon fetcher's is the one exception (see icon_fetcher.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::desktop {

class AsyncRuntime {
public:
    explicit AsyncRuntime(std::size_t workers = 2, std::size_t blocking_threads = 4);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }
    // The blocking pool of the runtime that `executor` belongs to (its own executor, or
    // a strand over it), for commands and flows, which are handed only an executor.
    // Throws std::logic_error for an executor of anything else.
    static boost::asio::thread_pool& blocking_pool_of(const boost::asio::any_io_executor& executor);

    // Stops the runtime, lets the blocking tasks already posted finish, then stops
    // both pools and joins their threads; the coroutines that awaited them are dropped
    // (their invocations are still answered, as failures). Idempotent.
    void stop();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    boost::asio::thread_pool blocking_;
    bool stopped_ = false;
};

}  // namespace corvane::desktop
