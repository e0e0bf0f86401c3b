// Any bytes through the item reader: it must never crash, and an item that reads
// must write out, read back and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "vault/item.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace vault = corvane::vault;
    auto item = vault::deserialize(std::span(data, size));
    // The generic path must agree on what is an item, apart from repeated keys,
    // which a generic value cannot hold.
    if (auto value = corvane::common::json::parse(std::span(data, size))) {
        auto generic = vault::deserialize_value(*value);
        if (item && !generic) std::abort();
    }
    if (!item) return 0;
    const auto text = vault::serialize(*item);
    auto again = vault::deserialize(text.view());
    if (!again || !(*again == *item) || vault::serialize(*again) != text) std::abort();
    return 0;
}
