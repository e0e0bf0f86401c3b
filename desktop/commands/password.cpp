/*
 * Generates passwords and passphrases and rates their strength. Both generators check the request
 * against the limits in the header before calling the core, and what they produce goes through the
 * same rating helper that serves the strength command, so the three answers have one shape. No
 * state is shared between calls; the codecs at the end map the request and answer types to JSON.
 */
#include "desktop/commands/password.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <string>

#include "core/password/generator.hpp"
#include "core/password/strength.hpp"

namespace corvane::desktop::commands {
namespace {

// Takes ownership of the password and returns it inside the answer, so the rating always travels
// with the text it belongs to.
PasswordGenResult rated(common::SecretString password) {
    // The rating must come before the move below, because the view reads from the password that is
    // then moved into the answer.
    auto strength = core::password::evaluate_strength(password.view());
    return {.password = std::move(password),
            .score = strength.score,
            .crack_time = std::move(strength.crack_time)};
}

}  // namespace

AppResult<PasswordGenResult> generate_password(PasswordGenRequest req) {
    // Both ends are allowed: 8 and 128 pass, 7 and 129 are refused. The test is made on the 64-bit
    // value, so the cast to size_t further down cannot cut off a large number and let it through.
    if (req.length < kMinPasswordLength || req.length > kMaxPasswordLength) {
        return std::unexpected(AppError::invalid_input(
            "Password length must be between " + std::to_string(kMinPasswordLength) + " and " +
            std::to_string(kMaxPasswordLength)));
    }
    // With every type switched off the generator would have no characters to draw from.
    if (!req.uppercase && !req.lowercase && !req.digits && !req.symbols) {
        return std::unexpected(AppError::invalid_input("At least one character type is required"));
    }
    // Leaving out ambiguous characters is fixed here and is not a field of the request, so the
    // interface cannot turn it off.
    return rated(core::password::generate_password({.length = static_cast<std::size_t>(req.length),
                                                    .uppercase = req.uppercase,
                                                    .lowercase = req.lowercase,
                                                    .digits = req.digits,
                                                    .symbols = req.symbols,
                                                    .exclude_ambiguous = true}));
}

AppResult<PasswordGenResult> generate_passphrase(PassphraseGenRequest req) {
    // As with the length, both ends are allowed: 3 to 10 words.
    if (req.words < kMinPassphraseWords || req.words > kMaxPassphraseWords) {
        return std::unexpected(AppError::invalid_input(
            "Passphrase word count must be between " + std::to_string(kMinPassphraseWords) +
            " and " + std::to_string(kMaxPassphraseWords)));
    }
    // The size is tested first, so an empty separator is refused before its first character is
    // read, and so is a longer one such as ", " or a character of several UTF-8 bytes. The search
    // is compared with npos because position 0 is a valid hit: a space is found there, a comma at
    // 1.
    if (req.separator.size() != 1 ||
        kPassphraseSeparators.find(req.separator[0]) == std::string_view::npos) {
        return std::unexpected(AppError::invalid_input("Unsupported passphrase separator"));
    }
    return rated(core::password::generate_passphrase({.separator = std::move(req.separator),
                                                      .words = static_cast<std::size_t>(req.words),
                                                      .capitalize = req.capitalize,
                                                      .include_number = req.include_number}));
}

// Has no error path: length limits apply to generated passwords, not to those the user typed, so a
// short one is rated and not refused.
PasswordGenResult evaluate_password_strength(common::SecretString pw) {
    return rated(std::move(pw));
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> password_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"generate_password", Sync, true,
         sync_command<&generate_password, Arg<"req", PasswordGenRequest>>},
        {"generate_passphrase", Sync, true,
         sync_command<&generate_passphrase, Arg<"req", PassphraseGenRequest>>},
        {"evaluate_password_strength", Sync, true,
         sync_command<&evaluate_password_strength, Arg<"pw", common::SecretString>>},
    };
    // The kind in each row is written by hand, so this stops the build when it does not fit the
    // wrapper beside it.
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

// These keys must match what the interface sends. They name the fields of the "req" argument, not
// arguments of the command itself.
constexpr auto json_record(std::type_identity<PasswordGenRequest>) {
    namespace j = common::json;
    return j::record<PasswordGenRequest>("PasswordGenRequest",
                                         j::required("length", &PasswordGenRequest::length),
                                         j::required("uppercase", &PasswordGenRequest::uppercase),
                                         j::required("lowercase", &PasswordGenRequest::lowercase),
                                         j::required("digits", &PasswordGenRequest::digits),
                                         j::required("symbols", &PasswordGenRequest::symbols));
}

constexpr auto json_record(std::type_identity<PassphraseGenRequest>) {
    namespace j = common::json;
    return j::record<PassphraseGenRequest>(
        "PassphraseGenRequest", j::required("words", &PassphraseGenRequest::words),
        j::required("separator", &PassphraseGenRequest::separator),
        j::required("capitalize", &PassphraseGenRequest::capitalize),
        j::required("include_number", &PassphraseGenRequest::include_number));
}

// The password is part of the answer, so the encoded text is as sensitive as the password it
// holds.
constexpr auto json_record(std::type_identity<PasswordGenResult>) {
    namespace j = common::json;
    return j::record<PasswordGenResult>("PasswordGenResult",
                                        j::required("password", &PasswordGenResult::password),
                                        j::required("score", &PasswordGenResult::score),
                                        j::required("crack_time", &PasswordGenResult::crack_time));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::PasswordGenRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::PassphraseGenRequest);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::PasswordGenResult);
