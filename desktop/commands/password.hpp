// The generator and strength-meter commands behind the interface's generator screen and
// the registration form's strength check. They need no unlocked vault and store nothing.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop::commands {

inline constexpr std::uint64_t kMinPasswordLength = 8;
inline constexpr std::uint64_t kMaxPasswordLength = 128;
inline constexpr std::uint64_t kMinPassphraseWords = 3;
inline constexpr std::uint64_t kMaxPassphraseWords = 10;
// The separators the generator screen offers: space, comma, hyphen, full stop, underscore.
inline constexpr std::string_view kPassphraseSeparators = " ,-._";

struct PasswordGenRequest {
    std::uint64_t length = 0;
    bool uppercase = false;
    bool lowercase = false;
    bool digits = false;
    bool symbols = false;
};

struct PassphraseGenRequest {
    std::uint64_t words = 0;
    std::string separator;
    bool capitalize = false;
    bool include_number = false;
};

// The answer of all three commands; `password` is the generated text or the rated one.
struct PasswordGenResult {
    common::SecretString password;
    std::uint8_t score = 0;
    std::string crack_time;
};

// Never holds the ambiguous characters 0, 1, I, O and l.
AppResult<PasswordGenResult> generate_password(PasswordGenRequest req);
AppResult<PasswordGenResult> generate_passphrase(PassphraseGenRequest req);
PasswordGenResult evaluate_password_strength(common::SecretString pw);

// This family's rows of the command table.
std::span<const CommandRow> password_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::PasswordGenRequest);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::PassphraseGenRequest);
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::PasswordGenResult);
