/*
 * Carries a byte vector as one base64 string, read from JSON text or from a parsed value and
 * written to either. Both readers use the same decoder and wording, so they accept the same input,
 * and both assign out only after decoding succeeds, so a failed read leaves it unchanged.
 */
#include "sync_protocol/base64_bytes.hpp"

#include <string>

#include "common/encoding.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::sync_protocol {
namespace {

constexpr std::string_view kNotBase64 = "invalid value: string, expected standard padded base64";

}  // namespace

common::json::Status Base64BytesCodec::read(common::json::TextReader& r,
                                            std::vector<std::uint8_t>& out) {
    namespace j = common::json;
    if (auto ok = r.expect(j::Kind::String, kExpected); !ok) return ok;
    // Declared outside the call because the returned view may point into it and must stay valid
    // until the decode.
    std::string scratch;
    auto text = r.read_string_view(scratch);
    if (!text) return std::unexpected(std::move(text.error()));
    auto bytes = common::base64_decode(*text);
    if (!bytes) return std::unexpected(r.error(std::string(kNotBase64)));
    out = std::move(*bytes);
    return {};
}

common::json::Status Base64BytesCodec::read(const common::json::Value& v,
                                            std::vector<std::uint8_t>& out) {
    namespace j = common::json;
    if (!v.is_string()) return std::unexpected(j::value_type_error(v, kExpected));
    // get_ref borrows the string without a copy and requires that type, hence the check above.
    auto bytes = common::base64_decode(v.get_ref<const std::string&>());
    if (!bytes) return std::unexpected(j::Error{std::string(kNotBase64)});
    out = std::move(*bytes);
    return {};
}

void Base64BytesCodec::write(common::json::Writer& w, const std::vector<std::uint8_t>& value) {
    // The bytes 01 02 become "AQI=", and an empty vector becomes an empty string.
    w.string(common::base64_encode(value));
}

common::json::Value Base64BytesCodec::to_value(const std::vector<std::uint8_t>& value) {
    return common::json::Value(common::base64_encode(value));
}

}  // namespace corvane::sync_protocol
