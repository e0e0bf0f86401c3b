// Any bytes through the strict reader: parsing must never crash, the plain and
// the wiping tree must agree, and whatever parses must write out and read back
// to the same value. The same bytes as a string must write out as JSON that
// reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "common/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = corvane::common::json;
    // Whatever bytes a text holds, the writer gives JSON that reads back.
    json::Writer writer;
    writer.string(std::string_view(reinterpret_cast<const char*>(data), size));
    auto written = json::parse(writer.take_string());
    if (!written || !written->is_string()) std::abort();

    auto value = json::parse(std::span(data, size));
    // The wiping tree is read by the same rules, to the same content.
    auto secret = json::parse_secret(std::string_view(reinterpret_cast<const char*>(data), size));
    if (value.has_value() != secret.has_value()) std::abort();
    if (!value) {
        if (!value.error().has_position()) std::abort();
        if (secret.error().to_string() != value.error().to_string()) std::abort();
        return 0;
    }
    if (*secret != json::to_secret(*value)) std::abort();
    const std::string text = json::dump(*value);
    if (json::write_secret(*secret).view() != text) std::abort();
    auto again = json::parse(text);
    if (!again || json::dump(*again) != text) std::abort();
    return 0;
}
