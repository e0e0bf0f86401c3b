// Recovery codes: a one-time-shown code from which the keys that seal the account's
// keys for recovery, and the value that proves the code to the cloud, are derived.
// Text form: 26 base32 characters in groups of four, "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX".
// Every function uses the code text byte for byte; bringing typed input into the
// canonical form is the calling command's job.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "crypto/kdf_params.hpp"
#include "crypto/key32.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::crypto {

// Fixed for every account: these cannot change without voiding every recovery code.
inline constexpr std::string_view kRecoverySalt = "corvane-rescue-kdf2";
inline constexpr char kRecoveryEncInfo[] = "corvane:recovery-enc:v1";
inline constexpr char kRecoveryAuthInfo[] = "corvane:recovery-auth:v1";
inline constexpr std::uint32_t kRecoveryMemoryKb = 65536;
inline constexpr std::uint32_t kRecoveryIterations = 3;
inline constexpr std::uint32_t kRecoveryLanes = 4;

class RecoveryCode {
public:
    explicit RecoveryCode(common::SecretString text) : text_(std::move(text)) {}

    [[nodiscard]] static CryptoResult<RecoveryCode> generate();
    const common::SecretString& text() const noexcept { return text_; }

    [[nodiscard]] CryptoResult<Key32> auth() const;
    [[nodiscard]] CryptoResult<SealedBlob> encrypt_blob(
        std::span<const std::uint8_t> plaintext) const;
    [[nodiscard]] CryptoResult<SealedBlob> encrypt_symmetric_key(const SymmetricKey& key) const;
    [[nodiscard]] static CryptoResult<common::SecretBytes> decrypt_blob(
        std::string_view code, std::span<const std::uint8_t> blob);
    // InvalidKeyLength (expected 32) when the blob holds anything but 32 bytes.
    [[nodiscard]] static CryptoResult<SymmetricKey> decrypt_symmetric_key(
        std::string_view code, std::span<const std::uint8_t> blob);

private:
    common::SecretString text_;
};

[[nodiscard]] CryptoResult<Key32> derive_recovery_auth(std::string_view code);

// Tests lower the fixed Argon2id costs with this (nullopt restores them); the salt,
// labels and output stay as they are.
void set_recovery_costs_for_testing(std::optional<KdfParams> costs);

}  // namespace corvane::crypto
