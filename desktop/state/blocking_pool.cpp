#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop {

namespace {
// The two derivations of an unlock run side by side, with room for cloud requests.
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
    return *pool;
}

}  // namespace corvane::desktop
