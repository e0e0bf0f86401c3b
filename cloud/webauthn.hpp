// The relying party's side of a WebAuthn ceremony: checks a client's credential JSON
// against the challenge the service issued, for registrations without attestation
// ("none") and for assertions. The client data must name the ceremony's type, the
// challenge and one of the service's origins; the authenticator data must be for the
// relying party and say the user was present and verified; an assertion must be signed
// by the stored public key (a COSE key, ES256 or EdDSA) and carry a signature counter
// that moved forward, unless the authenticator keeps none. Everything the client sent
// is bounded before it is decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace corvane::cloud::webauthn {

// COSE algorithm identifiers of the keys the service accepts.
inline constexpr std::int64_t kEs256 = -7;
inline constexpr std::int64_t kEdDsa = -8;

inline constexpr std::size_t kMaxCredentialIdBytes = 1023;
inline constexpr std::size_t kMaxClientDataBytes = 16384;
inline constexpr std::size_t kMaxAuthenticatorDataBytes = 16384;
inline constexpr std::size_t kMaxSignatureBytes = 512;

struct RelyingParty {
    std::string id;
    std::vector<std::string> origins;
};

enum class Refusal {
    Malformed,           // not the JSON, base64url, CBOR or layout of a credential
    WrongCeremony,       // client data of another type, or another challenge
    WrongOrigin,         // an origin the service does not serve, or a cross-origin call
    WrongRelyingParty,   // authenticator data for another relying party
    UserNotVerified,     // the user was not both present and verified
    AttestationPresent,  // a format other than "none"
    UnsupportedKey,      // a COSE key of another type, or not a valid public key
    BadSignature,
    CounterWentBack,  // the signature counter did not move forward
};

// A short English text of the refusal, for the log.
std::string_view describe(Refusal refusal);

// What a registration leaves to be stored.
struct NewCredential {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> public_key;  // the COSE key, as the authenticator wrote it
    std::int64_t algorithm = 0;
    std::uint32_t sign_count = 0;
    std::vector<std::string> transports;
};

std::expected<NewCredential, Refusal> verify_registration(const common::json::Value& credential,
                                                          std::span<const std::uint8_t> challenge,
                                                          const RelyingParty& rp);

// The credential id an assertion names ("id" and "rawId" agreeing), so that the caller
// can look up the stored key before `verify_assertion`.
std::expected<std::vector<std::uint8_t>, Refusal> credential_id(
    const common::json::Value& credential);

struct VerifiedAssertion {
    std::uint32_t sign_count = 0;  // to store in place of the old one
};

// `user_handle`, when the assertion carries one, must equal it.
std::expected<VerifiedAssertion, Refusal> verify_assertion(
    const common::json::Value& credential, std::span<const std::uint8_t> challenge,
    const RelyingParty& rp, std::span<const std::uint8_t> public_key, std::uint32_t stored_count,
    std::span<const std::uint8_t> user_handle);

}  // namespace corvane::cloud::webauthn
