/*
 * Makes recovery codes and derives from their text the keys that seal data for recovery and the
 * value that proves the code. Each use stretches the text with Argon2id under a fixed salt, then
 * runs HKDF with a label that selects the encryption key or the auth value. The cost override is
 * the only shared state and sits behind a mutex.
 */
#include "crypto/recovery.hpp"

#include <mutex>

#include "common/encoding.hpp"
#include "crypto/argon2id.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace corvane::crypto {
namespace {

constexpr std::size_t kCodeBytes = 16;
constexpr std::size_t kGroupSize = 4;

std::mutex costs_mutex;
std::optional<KdfParams> test_costs;

// Returns a copy, so the lock is released before the slow Argon2id run starts.
KdfParams current_costs() {
    std::lock_guard lock(costs_mutex);
    if (test_costs) {
        return *test_costs;
    }
    return KdfParams{.memory_kb = kRecoveryMemoryKb,
                     .iterations = kRecoveryIterations,
                     .parallelism = kRecoveryLanes};
}

// Recomputed on every call on purpose: a stretched code never stays in memory.
CryptoResult<Key32> stretch(std::string_view code) {
    const KdfParams costs = current_costs();
    Key32 stretched;
    const Argon2idInput input{
        .password = as_bytes(code),
        .salt = as_bytes(kRecoverySalt),
        .secret = {},
        .associated_data = {},
        .memory_kb = costs.memory_kb,
        .iterations = costs.iterations,
        .lanes = costs.parallelism,
        .threads = 0,
    };
    if (!argon2id(input, stretched.bytes())) {
        return std::unexpected(CryptoError::key_derivation());
    }
    return stretched;
}

// Each call pays for a full Argon2id run, so auth() followed by encrypt_blob() stretches the code
// twice. The label keeps the two outputs apart: knowing the auth value does not give the
// encryption key.
CryptoResult<Key32> derive(std::string_view code, std::string_view info) {
    auto stretched = stretch(code);
    if (!stretched) {
        return std::unexpected(stretched.error());
    }
    return hkdf_sha256_key(stretched->bytes(), info);
}

}  // namespace

CryptoResult<RecoveryCode> RecoveryCode::generate() {
    common::SecretBytes raw(kCodeBytes);
    if (auto filled = fill_random(raw.span()); !filled) {
        return std::unexpected(filled.error());
    }
    // 16 bytes are 128 bits; at 5 bits a character that makes 26 characters, the last one carrying
    // only 3 bits.
    const common::SecretString encoded = common::base32_encode_secret(raw);
    common::SecretString text;
    // With 26 characters, i runs 0, 4, up to 24. substr shortens the last group to 2 characters,
    // and the 6 dashes bring the text to 32 characters.
    for (std::size_t i = 0; i < encoded.size(); i += kGroupSize) {
        if (i != 0) {
            text.push_back('-');
        }
        text.append(encoded.view().substr(i, kGroupSize));
    }
    return RecoveryCode(std::move(text));
}

CryptoResult<Key32> RecoveryCode::auth() const { return derive_recovery_auth(text_); }

CryptoResult<SealedBlob> RecoveryCode::encrypt_blob(std::span<const std::uint8_t> plaintext) const {
    auto key = derive(text_, kRecoveryEncInfo);
    if (!key) {
        return std::unexpected(key.error());
    }
    return aead::encrypt(*key, plaintext);
}

CryptoResult<SealedBlob> RecoveryCode::encrypt_symmetric_key(const SymmetricKey& key) const {
    return encrypt_blob(key.bytes());
}

CryptoResult<common::SecretBytes> RecoveryCode::decrypt_blob(std::string_view code,
                                                             std::span<const std::uint8_t> blob) {
    // The dashes are part of the Argon2id input, so a code typed without them derives another key
    // and fails to decrypt.
    auto key = derive(code, kRecoveryEncInfo);
    if (!key) {
        return std::unexpected(key.error());
    }
    return aead::decrypt(*key, blob);
}

CryptoResult<SymmetricKey> RecoveryCode::decrypt_symmetric_key(std::string_view code,
                                                               std::span<const std::uint8_t> blob) {
    auto key = derive(code, kRecoveryEncInfo);
    if (!key) {
        return std::unexpected(key.error());
    }
    return key_as<SymmetricKey>(open_sealed_key(*key, blob));
}

CryptoResult<Key32> derive_recovery_auth(std::string_view code) {
    return derive(code, kRecoveryAuthInfo);
}

// The costs change the derived keys: a blob sealed under one setting does not open under another,
// so the setting must stay the same across a seal and open pair.
void set_recovery_costs_for_testing(std::optional<KdfParams> costs) {
    std::lock_guard lock(costs_mutex);
    test_costs = std::move(costs);
}

}  // namespace corvane::crypto
