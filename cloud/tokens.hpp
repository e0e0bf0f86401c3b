// Secrets the service hands out (tokens, tickets, codes) and the one-way forms
// it keeps of them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

// 256 random bits as 64 lower-case hexadecimal characters.
std::expected<std::string, common::RandomError> new_token();

// An access token in the three-part form of a JSON web token, whose payload
// names the account's user id as "sub", so that a client knows its own id.
// The service checks a token only by its stored hash: the last part is a
// new_token() secret, not a signature, and the payload proves nothing.
std::expected<std::string, common::RandomError> new_access_token(const common::Uuid& subject);

// `digits` random decimal digits, drawn without modulo bias.
std::expected<std::string, common::RandomError> new_numeric_code(std::size_t digits);

// Lower-case hex SHA-256 of the text's bytes. A stored token is this of the
// token; a doubled auth hash is this of the 64-character hash text.
std::string sha256_hex(std::string_view text);

// Compares without an early exit, so a verifier check leaks no matching prefix.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace corvane::cloud
