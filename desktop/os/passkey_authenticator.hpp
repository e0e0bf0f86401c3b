// The authenticator that performs a WebAuthn ceremony for the program: on Linux a FIDO2
// security key (the user touches it, and types its PIN where it asks for one), in tests
// a software authenticator. It receives the request already checked and answers with the
// authenticator's raw outputs; the client data, its JSON and the credential JSON the
// service receives are made above it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::desktop::os {

struct PasskeyUser {
    std::vector<std::uint8_t> id;
    std::string name;
    std::string display_name;
};

// One ceremony. User verification is always required.
struct PasskeyRequest {
    std::string rp_id;
    std::array<std::uint8_t, 32> client_data_hash{};  // SHA-256 of the client data JSON
    // The allowed credentials of an assertion, or those a registration must not duplicate.
    std::vector<std::vector<std::uint8_t>> credentials;
    std::optional<PasskeyUser> user;  // registrations: the account to create a key for
    bool assertion = false;
};

struct PasskeyAssertion {
    std::vector<std::uint8_t> credential_id;
    std::vector<std::uint8_t> authenticator_data;
    std::vector<std::uint8_t> signature;    // over authenticator data + client data hash
    std::vector<std::uint8_t> user_handle;  // may be empty
};

// An ES256 credential, attested by nobody.
struct PasskeyRegistration {
    std::vector<std::uint8_t> credential_id;
    // With the attested credential data (the new public key as a COSE key).
    std::vector<std::uint8_t> authenticator_data;
    std::vector<std::string> transports;  // how the authenticator is reached: "usb", ...
};

enum class PasskeyFailure {
    Declined,     // the user said no, or closed the prompt
    Unavailable,  // no authenticator could do it (none there, no way to verify the user,
                  // a credential it must not duplicate, a device error)
};

using PasskeyOutcome = std::variant<PasskeyAssertion, PasskeyRegistration, PasskeyFailure>;

// A ceremony under way. Dropping the handle only lets go of it; `cancel` stops it.
class PasskeyFlight {
public:
    virtual ~PasskeyFlight() = default;
    // Main thread. After it the ceremony may still answer; that answer is dropped.
    virtual void cancel() = 0;
};

class PasskeyAuthenticator {
public:
    virtual ~PasskeyAuthenticator() = default;

    // Whether there is an authenticator to ask at all (a security key plugged in). Any
    // thread; it answers quickly and never prompts.
    virtual bool present() = 0;
    // Starts a ceremony; main thread. `reply` is called at most once, from any thread,
    // possibly before this returns; a ceremony that is not cancelled always ends with it.
    virtual std::unique_ptr<PasskeyFlight> start(PasskeyRequest request,
                                                 std::function<void(PasskeyOutcome)> reply) = 0;
};

}  // namespace corvane::desktop::os
