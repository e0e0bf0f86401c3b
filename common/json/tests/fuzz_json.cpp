// Any bytes through the strict reader: parsing must never crash, and whatever
// parses must write out and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = corvane::common::json;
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
