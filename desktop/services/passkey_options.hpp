// The narrow gate between the cloud service's WebAuthn options and the authenticator:
// options are accepted only when they ask for exactly what this program performs (user
// verification required, ES256 offered, no attestation, the relying party the caller
// expects), and the authenticator's answer is turned into the credential JSON the
// service expects back. Byte strings travel as unpadded base64url both ways. Every
// refusal is "auth/passkey_invalid"; nothing is partly accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/declare.hpp"
#include "desktop/ipc/app_error.hpp"

namespace corvane::desktop::passkey {

inline constexpr std::size_t kMaxChallengeBytes = 1024;
inline constexpr std::size_t kMaxCredentialIdBytes = 2048;
inline constexpr std::size_t kMaxCredentials = 10;
inline constexpr std::size_t kMaxUserIdBytes = 64;
inline constexpr std::size_t kMaxUserNameBytes = 320;
inline constexpr std::size_t kMaxClientDataBytes = 16384;
inline constexpr std::size_t kMaxRelyingPartyBytes = 253;
// COSE algorithm identifier of ECDSA with P-256 and SHA-256, the one key type we create.
inline constexpr std::int64_t kCoseEs256 = -7;

// The account a registration creates a credential for.
struct User {
    std::vector<std::uint8_t> id;  // 1 to 64 bytes
    std::string name;              // 1 to 320 bytes
    std::string display_name;

    bool operator==(const User&) const = default;
};

struct Options {
    std::string rp_id;  // the relying party the caller expected
    std::vector<std::uint8_t> challenge;
    // An assertion's allowed credentials, or the credentials a registration excludes.
    std::vector<std::vector<std::uint8_t>> credentials;
    std::optional<User> user;  // registrations only
    bool assertion = false;

    // Reads the member "publicKey" of the service's options for an assertion or a
    // registration whose relying party must be `expected_rp`.
    static AppResult<Options> parse(const common::json::Value& options, bool assertion,
                                    std::string_view expected_rp);

    bool operator==(const Options&) const = default;
};

// A relying party we may act for at all: a lower-case domain name of two or more labels,
// exactly as a URL parser would write it, and nothing else (no address, port or path).
bool valid_rp(std::string_view rp);

// `valid_rp`, the origins hold exactly "https://" followed by the relying party, and the
// domains the program is associated with hold "webcredentials:" followed by it (or that
// followed by "?mode=developer").
bool trusted_domain(std::string_view rp, std::span<const std::string> origins,
                    std::span<const std::string> associated_domains);

// The credential the service expects back: {"extensions": {}, "id", "rawId", "response"
// (`response` with "clientDataJSON" added), "type": "public-key"}, members sorted.
AppResult<common::json::Value> credential_json(std::span<const std::uint8_t> credential_id,
                                               std::span<const std::uint8_t> client_data_json,
                                               const common::json::Value& response);

// An unpadded base64url string of 1 to `max` bytes.
AppResult<std::vector<std::uint8_t>> bytes(const common::json::Value& value, std::size_t max);

}  // namespace corvane::desktop::passkey
