// Feeds arbitrary text to the readers of UUIDs, timestamps and encodings. Besides
// crashes it checks that whatever a reader accepts is written back in a form that
// reads to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

using namespace corvane::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto id = Uuid::parse(text)) {
        if (Uuid::parse(id->to_string()) != *id) std::abort();
    }
    if (const auto t = parse_rfc3339(text)) {
        if (t->nanos > 999'999'999) std::abort();
        if (parse_rfc3339(format_rfc3339_z(*t)) != *t) std::abort();
        if (parse_rfc3339(format_rfc3339_offset(*t)) != *t) std::abort();
    }
    if (const auto bytes = hex_decode(text)) {
        if (hex_decode(hex_encode(*bytes)) != bytes) std::abort();
    }
    if (const auto bytes = base32_decode_unpadded(text)) {
        if (base32_decode_unpadded(base32_encode(*bytes)) != bytes) std::abort();
        if (!base32_decode_unpadded_secret(text)) std::abort();
    }
    // Both base64 readers accept one text per byte string.
    if (const auto bytes = base64_decode(text)) {
        if (base64_encode(*bytes) != text) std::abort();
    }
    if (const auto bytes = base64url_decode(text)) {
        if (base64url_encode(*bytes) != text) std::abort();
    }
    return 0;
}
