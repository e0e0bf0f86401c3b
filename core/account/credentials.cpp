/*
 * Turns what the user types and what the device stores into the values that prove a password to
 * the cloud service. The main path loads the account file, looks up and parses the Secret Key of
 * its e-mail, derives the master key and hashes that into the authentication hash; the first step
 * that fails ends it with a CoreError. The text, hex and JSON helpers beside it hold no state of
 * their own.
 */
#include "core/account/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <span>
#include <utility>

#include "common/encoding.hpp"
#include "core/account/account_meta.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::account {
// A view, not a copy: what is trimmed is often a secret, and a copy would not be wiped.
std::string_view trim_space(std::string_view text) {
    // The unsigned char parameter keeps bytes from 0x80 up from reaching std::isspace as negative
    // numbers, which it does not accept.
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    std::size_t begin = 0;
    while (begin < text.size() && space(static_cast<unsigned char>(text[begin]))) ++begin;
    // The end stops at begin, so a text of spaces alone gives an empty view. For " ab " begin is 1
    // and end is 3, which leaves the two characters of "ab".
    std::size_t end = text.size();
    while (end > begin && space(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

MasterKeyDerivation default_master_key_derivation() {
    return [](std::string_view password, const crypto::SecretKey& secret_key,
              std::string_view email, const crypto::KdfParams& params) {
        return crypto::derive_master_key_with_params(password, secret_key.bytes(), email, params);
    };
}

std::string normalize_email(std::string_view email) {
    std::string out(trim_space(email));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        // Bytes from 0x80 up are parts of multi-byte UTF-8 characters; tolower under a single-byte
        // locale could change them, and with them the salt.
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return out;
}

// The same White_Space set the vault trims names with, so a code, a token and an
// e-mail are tidied alike everywhere.
std::string_view trim_unicode_whitespace(std::string_view text) {
    return vault::trim_white_space(text);
}

std::string normalize_account_email(std::string_view text) {
    std::string email(trim_unicode_whitespace(text));
    for (char& c : email) {
        // A range test instead of tolower keeps the result independent of the C locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return email;
}

std::string doubled_hash_hex(const crypto::Key32& hash) {
    const std::string hex = common::hex_encode(hash.bytes());
    // The hash runs over the 64 text characters, not the 32 raw bytes, so the case of the hex
    // letters counts: upper-case digits would give another result.
    const crypto::Key32 doubled = crypto::sha256({crypto::as_bytes(hex)});
    return common::hex_encode(doubled.bytes());
}

common::SecretString hex_of(const crypto::Key32& key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    common::SecretString out;
    for (const std::uint8_t byte :
         std::span<const std::uint8_t, crypto::Key32::kSize>(key.data(), crypto::Key32::kSize)) {
        // The high half comes first: the byte 0xa7 gives "a7".
        const char pair[2] = {kDigits[byte >> 4], kDigits[byte & 0x0f]};
        out.append(std::string_view(pair, 2));
    }
    return out;
}

std::optional<std::int32_t> read_int32_member(const common::json::Value& object,
                                              std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // Compared in 64 bits before narrowing: 2147483648, one above the maximum, gives none
        // instead of wrapping to a negative number.
        if (value > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value < kMin || value > kMax) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    return std::nullopt;
}

CoreError crypto_failure(std::string_view prefix, const crypto::CryptoError& error) {
    return CoreError::other(std::string(prefix) + error.message());
}

CoreError crypto_refusal(const crypto::CryptoError& error) {
    // There is no default label, so a compiler that checks switches over enumerations can point at
    // a kind added later; until it is placed, such a kind ends as other.
    switch (error.kind) {
        case crypto::CryptoErrorKind::Decryption:
        case crypto::CryptoErrorKind::InvalidMasterPassword:
            return CoreError::wrong_password(error.message());
        case crypto::CryptoErrorKind::KeyDerivation:
        case crypto::CryptoErrorKind::Encryption:
        case crypto::CryptoErrorKind::InvalidSecretKey:
        case crypto::CryptoErrorKind::InvalidKeyLength:
        case crypto::CryptoErrorKind::RandomGeneration:
            break;
    }
    return CoreError::other(error.message());
}

CoreResult<crypto::SecretKey> parse_secret_key(std::string_view text, std::string_view invalid) {
    auto secret_key = crypto::SecretKey::from_display_string(text);
    if (!secret_key) {
        return std::unexpected(
            CoreError::invalid_argument(std::string(invalid) + secret_key.error().message()));
    }
    return *secret_key;
}

CoreResult<crypto::SecretKey> stored_secret_key(const AccountContext& context,
                                                std::string_view email, std::string_view not_found,
                                                std::string_view invalid) {
    auto stored = context.secret_keys->find(email, context.session->generation());
    // The result has two layers: the outer one says whether the source worked, the inner one
    // whether it had a key. The outer must be tested first, since the inner exists only on
    // success.
    if (!stored) return std::unexpected(CoreError::other(std::move(stored.error())));
    if (!*stored) return std::unexpected(CoreError::secret_key_not_found(std::string(not_found)));
    return parse_secret_key(stored->value().view(), invalid);
}

CoreResult<CloudCredentials> derive_master_and_auth_hash(const AccountContext& context,
                                                         std::string_view password,
                                                         const CredentialMessages& messages) {
    auto meta = context.store().load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
    // The file was read here for its costs alone; the overload reads it again for the e-mail.
    return derive_master_and_auth_hash(context, password, messages, meta->kdf_params);
}

CoreResult<CloudCredentials> derive_master_and_auth_hash(const AccountContext& context,
                                                         std::string_view password,
                                                         const CredentialMessages& messages,
                                                         const crypto::KdfParams& params) {
    auto meta = context.store().load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
    auto secret_key = stored_secret_key(context, meta->email, messages.no_secret_key,
                                        messages.invalid_secret_key);
    if (!secret_key) return std::unexpected(std::move(secret_key.error()));
    // The costs come from the caller, while the e-mail and the Secret Key still belong to the
    // account file. A master key derived with other costs differs, and so does its authentication
    // hash.
    auto master_key = context.derive_master_key(password, *secret_key, meta->email, params);
    if (!master_key) {
        return std::unexpected(
            CoreError::other(std::string(messages.kdf_failed) + master_key.error().message()));
    }
    // Computed before the return below moves the master key away.
    crypto::Key32 auth_hash = crypto::derive_auth_hash(*master_key);
    return CloudCredentials{.email = std::move(meta->email),
                            .auth_hash = std::move(auth_hash),
                            .master_key = std::move(*master_key)};
}

CoreResult<common::SecretString> auth_hash_hex(const AccountContext& context,
                                               std::string_view password) {
    // The master key is dropped with the credentials at the end of this function; only the hex
    // text of the hash leaves it.
    auto credentials = derive_master_and_auth_hash(context, password, kAccountSecurityMessages);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    return hex_of(credentials->auth_hash);
}

}  // namespace corvane::core::account
