// What every benchmark program shares: a step that must succeed, or the run stops
// there, saying which step failed (and why, where the error can tell); an account's
// key material as a registration makes it; the clock the benchmarks' vaults read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "common/time.hpp"
#include "core/session/v1_key_material.hpp"
#include "crypto/keys.hpp"
#include "crypto/share.hpp"

namespace corvane::bench {

template <class E>
[[noreturn]] void failed(const E& error, const char* what) {
    if constexpr (requires { error.message(); }) {
        std::fprintf(stderr, "%s failed: %s\n", what, std::string(error.message()).c_str());
    } else {
        std::fprintf(stderr, "%s failed\n", what);
    }
    std::abort();
}

template <class T, class E>
T must(std::expected<T, E> result, const char* what) {
    if (!result) failed(result.error(), what);
    return std::move(*result);
}

template <class E>
void must(std::expected<void, E> result, const char* what) {
    if (!result) failed(result.error(), what);
}

// The system clock, as the program's sessions and databases read it.
inline std::shared_ptr<const common::Clock> system_clock() {
    static const std::shared_ptr<const common::Clock> clock =
        std::make_shared<common::SystemClock>();
    return clock;
}

// Generation 1: a fresh vault key and sharing key pairs.
inline core::session::V1KeyMaterial fresh_key_material() {
    core::session::V1KeyMaterial material;
    material.key_generation = 1;
    material.vault_key = must(crypto::VaultKey::generate(), "vault key");
    auto ed = must(crypto::generate_ed25519_keypair(), "ed25519");
    auto x = must(crypto::generate_x25519_keypair(), "x25519");
    material.share_ed25519_sk = ed.seed;
    material.share_ed25519_pk = ed.public_key;
    material.share_x25519_sk = x.secret_key;
    material.share_x25519_pk = x.public_key;
    return material;
}

}  // namespace corvane::bench
