// Runs a blocking call (a REST request, key derivation, database work) on the
// blocking pool and resumes the awaiting coroutine on its own executor with the
// result, so that the async runtime's threads never wait on the network.
//
//   auto page = co_await rest::run_blocking(pool, [&] {
//       return rest::pull_page(client, base, token, since, cursor);
//   });
//
// Whatever the call captures by reference must outlive the awaiting coroutine's wait.
#pragma once

#include "common/async/blocking.hpp"

namespace corvane::core::rest {

using common::async::run_blocking;

}  // namespace corvane::core::rest
