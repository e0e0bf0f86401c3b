// The blocking pool of the command layer: key derivation, database opening and the
// blocking cloud requests of the sign-in and unlock flows run here, awaited from the
// async runtime's coroutines, so that neither the runtime's threads nor the main
// thread ever wait on them.
#pragma once

#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "core/rest/blocking.hpp"

namespace corvane::desktop {

// Created on first use and kept for the life of the process, so that a task still
// running at exit never finds its pool destroyed.
boost::asio::thread_pool& blocking_pool();

// co_await on_blocking_pool([&] { ... }): runs the call there and resumes the caller
// on its own executor with the result. The call must not throw.
template <class F>
auto on_blocking_pool(F f) {
    return core::rest::run_blocking(blocking_pool(), std::move(f));
}

}  // namespace corvane::desktop
