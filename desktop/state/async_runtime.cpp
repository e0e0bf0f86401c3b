#include "desktop/state/async_runtime.hpp"

#include <atomic>

#include "common/async/blocking.hpp"

namespace corvane::desktop {

namespace {
std::atomic<AsyncRuntime*> current_runtime{nullptr};
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    current_runtime.store(this);
}

AsyncRuntime::~AsyncRuntime() {
    AsyncRuntime* self = this;
    current_runtime.compare_exchange_strong(self, nullptr);
    stop();
}

boost::asio::thread_pool& AsyncRuntime::current_blocking_pool() {
    if (AsyncRuntime* runtime = current_runtime.load()) return runtime->blocking_;
    // No runtime (a tool or test without one): a pool of its own, never stopped.
    static boost::asio::thread_pool fallback(2);
    return fallback;
}

void AsyncRuntime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    // A blocking task already posted runs to its end (on this runtime's pool or on
    // the process's), so that none is still using the state that the owner
    // destroys once the runtime has stopped.
    common::async::wait_for_blocking_tasks(io_);
    blocking_.stop();
    blocking_.join();
}

}  // namespace corvane::desktop
