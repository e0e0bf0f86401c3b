// The generic JSON values (declared in declare.hpp) and their whole-value
// operations: strict parsing, compact text, and conversion between the plain
// and the wiping tree.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/declare.hpp"
#include "common/json/error.hpp"

namespace corvane::common::json {

// Strict reading of exactly one value (see reader.hpp); a key given twice keeps
// its last value.
std::expected<Value, Error> parse(std::string_view text);
std::expected<Value, Error> parse(std::span<const std::uint8_t> bytes);
// The same into the wiping tree: no string of the text is left in plain memory.
std::expected<SecretValue, Error> parse_secret(std::string_view text);

// Compact text of a value: keys in byte order, strings escaped as every writer of
// ours does, doubles in the shortest form that reads back to the same double.
// (write_secret() gives the text of a SecretValue.)
std::string dump(const Value& value);

// The same tree in the other representation.
SecretValue to_secret(const Value& value);
// Copies the secrets into plain strings: for a caller that must hand the value
// on to code taking a plain Value.
Value to_plain(const SecretValue& value);

}  // namespace corvane::common::json
