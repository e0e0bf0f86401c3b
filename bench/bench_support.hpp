// What every benchmark program shares: a step that must succeed, or the run stops
// there, saying which step failed (and why, where the error can tell).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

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

}  // namespace corvane::bench
