#include "desktop/state/async_runtime.hpp"

#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "common/async/blocking.hpp"

namespace corvane::desktop {

namespace {

// Kept in the runtime's io_context, so that whatever runs there finds the runtime's
// blocking pool from its executor alone. Empty in any other context.
class BlockingPoolOfContext final : public boost::asio::execution_context::service {
public:
    inline static boost::asio::execution_context::id id;

    explicit BlockingPoolOfContext(boost::asio::execution_context& context) : service(context) {}

    boost::asio::thread_pool* pool = nullptr;  // set once, before the context runs

private:
    void shutdown() override {}
};

}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
    boost::asio::use_service<BlockingPoolOfContext>(io_).pool = &blocking_;
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() { stop(); }

boost::asio::thread_pool& AsyncRuntime::blocking_pool_of(
    const boost::asio::any_io_executor& executor) {
    boost::asio::execution_context& context =
        boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::thread_pool* pool = boost::asio::use_service<BlockingPoolOfContext>(context).pool;
    if (pool == nullptr) throw std::logic_error("blocking work awaited outside the async runtime");
    return *pool;
}

void AsyncRuntime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    // A blocking task already posted runs to its end, so that none is still using the
    // state that the owner destroys once the runtime has stopped.
    common::async::wait_for_blocking_tasks(io_);
    blocking_.stop();
    blocking_.join();
}

}  // namespace corvane::desktop
