/*
 * Derives Argon2id output by filling the reference library's context from the caller's spans and
 * running it once. The output length is the size of `out`, and every library error is reduced to
 * false.
 */
#include "crypto/argon2id.hpp"

#include <argon2.h>

#include <algorithm>
#include <thread>

namespace corvane::crypto {

bool argon2id(const Argon2idInput& input, std::span<std::uint8_t> out) noexcept {
    std::uint32_t threads = input.threads;
    // hardware_concurrency() may return 0, so cores counts as at least 1. Four lanes on two cores
    // give 2 threads; on eight cores they give 4, as more threads than lanes would have no work.
    if (threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads = std::max<std::uint32_t>(1, std::min<std::uint32_t>(input.lanes, cores));
    }
    // The library never writes through these pointers without the clear flags,
    // which are not set.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = const_cast<std::uint8_t*>(input.password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(input.password.size());
    ctx.salt = const_cast<std::uint8_t*>(input.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(input.salt.size());
    ctx.secret = input.secret.empty() ? nullptr : const_cast<std::uint8_t*>(input.secret.data());
    ctx.secretlen = static_cast<std::uint32_t>(input.secret.size());
    ctx.ad = input.associated_data.empty()
                 ? nullptr
                 : const_cast<std::uint8_t*>(input.associated_data.data());
    ctx.adlen = static_cast<std::uint32_t>(input.associated_data.size());
    ctx.t_cost = input.iterations;
    ctx.m_cost = input.memory_kb;
    ctx.lanes = input.lanes;
    ctx.threads = threads;
    // Null callbacks leave the library to allocate and free its working memory itself.
    ctx.allocate_cbk = nullptr;
    ctx.free_cbk = nullptr;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    ctx.version = ARGON2_VERSION_13;
    // An empty password is legal, but the library insists on a pointer.
    static std::uint8_t empty = 0;
    if (ctx.pwd == nullptr) {
        ctx.pwd = &empty;
    }
    return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

}  // namespace corvane::crypto
