// Small conversions shared by the sync bookkeeping and the conflict handling.
#pragma once

#include <string>

#include "core/core_error.hpp"
#include "crypto/crypto_error.hpp"
#include "storage/error.hpp"

namespace corvane::core::sync {

// A failure of one of the sync engine's own statements: the engine's text alone,
// as the free-text error; other storage failures convert as everywhere else.
inline CoreError engine_error(const storage::StorageError& error) {
    if (error.kind() == storage::StorageError::Kind::Database)
        return CoreError::other(error.text());
    return CoreError(error);
}

inline std::string crypto_error_text(const crypto::CryptoError& error) { return error.message(); }

}  // namespace corvane::core::sync
