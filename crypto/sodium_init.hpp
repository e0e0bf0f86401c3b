// libsodium picks its fastest implementations in sodium_init(); every entry point
// that reaches libsodium calls this first.
#pragma once

namespace corvane::crypto {

void ensure_sodium_initialised() noexcept;

}  // namespace corvane::crypto
