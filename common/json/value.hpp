// The generic JSON value: a tree whose objects keep each key once, ordered by the
// key's bytes, with integers kept as 64-bit integers and other numbers as doubles.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/error.hpp"

namespace corvane::common::json {

using Value = nlohmann::json;

// Strict reading of exactly one value (see reader.hpp); a key given twice keeps
// its last value.
std::expected<Value, Error> parse(std::string_view text);
std::expected<Value, Error> parse(std::span<const std::uint8_t> bytes);

// Compact text of a value: keys in byte order, strings escaped as every writer of
// ours does, doubles in the shortest form that reads back to the same double.
std::string dump(const Value& value);

}  // namespace corvane::common::json
