/*
 * Turns a password into keys with Argon2id. The master-key functions hash e-mail and Secret Key
 * into a salt and hand over to derive_password_key, which checks the costs before running the
 * algorithm. Bad costs and a failed run give the same KeyDerivation error. The auth hash starts
 * from a finished master key, so that derivation comes first.
 */
#include "crypto/kdf.hpp"

#include <unistd.h>

#include "crypto/argon2id.hpp"
#include "crypto/hash.hpp"

namespace corvane::crypto {
namespace {

constexpr std::uint32_t kMaxLanes = 16'777'215;  // 2^24 - 1

// Half the machine's physical memory in KiB, or the hard cap when it cannot be read.
std::uint64_t memory_limit_kb() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return kMaxMemoryKb;
    }
    // Both factors are widened before multiplying, since long may have 32 bits. With 2,097,152
    // pages of 4096 bytes (8 GiB) the result is 4,194,304, exactly kMaxMemoryKb; with more memory
    // the fixed cap decides.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 1024 / 2;
}

bool costs_acceptable(const KdfParams& p) {
    if (p.parallelism < 1 || p.parallelism > kMaxLanes) {
        return false;
    }
    if (p.iterations < 1) {
        return false;
    }
    // Argon2 needs at least 8 KiB per lane: 4 lanes need 32 KiB, so 31 is refused.
    if (p.memory_kb < 8 || static_cast<std::uint64_t>(p.memory_kb) < 8ull * p.parallelism) {
        return false;
    }
    if (p.memory_kb > kMaxMemoryKb || p.memory_kb > memory_limit_kb()) {
        return false;
    }
    return p.iterations <= kMaxIterations;
}

}  // namespace

CryptoResult<Key32> derive_password_key(std::string_view password,
                                        std::span<const std::uint8_t> salt,
                                        const KdfParams& params) {
    if (!costs_acceptable(params)) {
        return std::unexpected(CryptoError::key_derivation());
    }
    Key32 key;
    const Argon2idInput input{
        .password = as_bytes(password),
        .salt = salt,
        .secret = {},
        .associated_data = {},
        .memory_kb = params.memory_kb,
        .iterations = params.iterations,
        .lanes = params.parallelism,
        .threads = 0,
    };
    if (!argon2id(input, key.bytes())) {
        return std::unexpected(CryptoError::key_derivation());
    }
    return key;
}

CryptoResult<MasterKey> derive_master_key_with_params(
    std::string_view password, std::span<const std::uint8_t, kSecretKeySize> secret_key,
    std::string_view email, const KdfParams& params) {
    // Hashing gives a salt of 32 bytes whatever the e-mail's length, and a change to either part
    // changes the master key.
    const Key32 salt = sha256({as_bytes(email), secret_key});
    return key_as<MasterKey>(derive_password_key(password, salt.bytes(), params));
}

CryptoResult<MasterKey> derive_master_key(std::string_view password,
                                          std::span<const std::uint8_t, kSecretKeySize> secret_key,
                                          std::string_view email) {
    return derive_master_key_with_params(password, secret_key, email, KdfParams{});
}

Key32 derive_auth_hash(const MasterKey& master_key) {
    Key32 out;
    // The master key takes the password's place in PBKDF2 and the fixed text is the salt.
    pbkdf2_hmac_sha256(master_key.bytes(), as_bytes(kAuthHashSalt), kPbkdf2Iterations, out.bytes());
    return out;
}

}  // namespace corvane::crypto
