/*
 * Runs an I/O context on its own worker threads, kept alive while idle by a work guard, beside a
 * separate pool for blocking work.
 */
#include "desktop/async_runtime.hpp"

namespace corvane::desktop {

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
    // Lets the destructor follow an explicit stop without joining twice.
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace corvane::desktop
