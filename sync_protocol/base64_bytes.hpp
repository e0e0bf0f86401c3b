// A byte string carried as standard padded base64 text instead of the protocol's
// usual array of numbers. Only the recovery start answer uses it; a member opts
// in by naming this codec in its record.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json/codec.hpp"

namespace corvane::sync_protocol {

struct Base64BytesCodec {
    static constexpr std::string_view kExpected = "a standard base64 string";
    // RFC 4648 alphabet with "+" and "/", padding required and canonical.
    static common::json::Status read(common::json::TextReader& r, std::vector<std::uint8_t>& out);
    static common::json::Status read(const common::json::Value& v, std::vector<std::uint8_t>& out);
    static void write(common::json::Writer& w, const std::vector<std::uint8_t>& value);
    static common::json::Value to_value(const std::vector<std::uint8_t>& value);
};

}  // namespace corvane::sync_protocol
