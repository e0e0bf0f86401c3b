// Any bytes through the strict reader: parsing must never crash, and whatever
// parses must write out and read back to the same value. The same bytes as a
// string must write out as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = corvane::common::json;
    // Whatever bytes a text holds, the writer gives JSON that reads back.
    json::Writer writer;
    writer.string(std::string_view(reinterpret_cast<const char*>(data), size));
    auto written = json::parse(writer.take_string());
    if (!written || !written->is_string()) std::abort();

    auto value = json::parse(std::span(data, size));
    if (!value) {
        if (!value.error().has_position()) std::abort();
        return 0;
    }
    const std::string text = json::dump(*value);
    auto again = json::parse(text);
    if (!again || json::dump(*again) != text) std::abort();
    return 0;
}
