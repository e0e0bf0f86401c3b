// The master key: Argon2id over the master password, e-mail and Secret Key
// (crypto/kdf.hpp). It is never stored; the auth hash and the key-encryption keys
// (crypto/kek.hpp) are derived from it, and it seals the account symmetric key.
#pragma once

#include <utility>

#include "crypto/key32.hpp"

namespace corvane::crypto {

class MasterKey : public Key32 {
public:
    using Key32::Key32;
    MasterKey() = default;
    explicit MasterKey(Key32 key) noexcept : Key32(std::move(key)) {}
};

}  // namespace corvane::crypto
