// Passkey ceremonies with FIDO2 security keys, through libfido2 (USB HID). The user
// touches the key, and types its PIN where the key verifies users by PIN; a dialog over
// the main window says so and lets them cancel. With no key plugged in, or one that
// cannot verify its user, the ceremony is not available. Each ceremony talks to its key
// on a thread of its own: libfido2 blocks until the key answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/secret.hpp"
#include "desktop/os/main_thread.hpp"
#include "desktop/os/passkey_authenticator.hpp"

namespace corvane::desktop::platform {

// The dialog of one ceremony. Main thread only.
class SecurityKeyPrompt {
public:
    virtual ~SecurityKeyPrompt() = default;
    // Asks for the key's PIN; `retry` says the last one was refused. `answer` gets the
    // PIN, or none when the user cancels.
    virtual void ask_pin(bool retry,
                         std::function<void(std::optional<common::SecretString>)> answer) = 0;
    // Asks the user to touch the key; `declined` runs if they cancel instead.
    virtual void ask_touch(std::function<void()> declined) = 0;
    virtual void close() = 0;
};

// Makes the dialog of a ceremony over the main window; none without one. Main thread.
using SecurityKeyPrompts = std::function<std::unique_ptr<SecurityKeyPrompt>()>;

// The dialogs are made and shown through `main_thread`.
std::shared_ptr<os::PasskeyAuthenticator> security_key_authenticator(
    std::shared_ptr<os::MainThread> main_thread, SecurityKeyPrompts prompts);

// How a key verifies its user, from the options of its info: built in (a fingerprint
// reader), by PIN, or not at all (it cannot take part then).
enum class UserVerification { BuiltIn, Pin, None };
UserVerification user_verification(std::span<const char* const> option_names,
                                   std::span<const bool> option_values);

// The raw bytes of a CBOR byte string (libfido2 hands an assertion's authenticator data
// over in that wrapping); none when `encoded` is not exactly one byte string.
std::optional<std::vector<std::uint8_t>> unwrap_cbor_bytes(std::span<const std::uint8_t> encoded);

}  // namespace corvane::desktop::platform
