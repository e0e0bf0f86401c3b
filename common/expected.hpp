// Propagating the error of a std::expected without a hand-written check at every
// call. Macros, because only a macro can return from the calling function; each
// evaluates its expression once.
#pragma once

#include <expected>
#include <utility>

// Returns the error of `expression` (any std::expected) from the calling function,
// which must return a std::expected whose error type can be built from it.
#define CORVANE_TRY(expression)                                         \
    do {                                                                \
        auto&& corvane_result_ = (expression);                          \
        if (!corvane_result_) {                                         \
            return std::unexpected(std::move(corvane_result_).error()); \
        }                                                               \
    } while (false)

// As CORVANE_TRY, and on success moves the value into `target`.
#define CORVANE_TRY_ASSIGN(target, expression)                         \
    do {                                                               \
        auto corvane_value_ = (expression);                            \
        if (!corvane_value_) {                                         \
            return std::unexpected(std::move(corvane_value_).error()); \
        }                                                              \
        (target) = std::move(*corvane_value_);                         \
    } while (false)
