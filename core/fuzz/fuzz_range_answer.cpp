// Feeds arbitrary bytes to the range answer reader as if the service had sent them,
// checking what the breach check relies on: it never crashes, letter case never
// changes the answer, and an answer without a single entry is never read as a count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/breach/range_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::core::breach;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // The suffix of SHA-1("password"), and one in lower case.
    const auto upper = count_in_range_answer(body, "1E4C9B93F3F0682250B6CF8331B7EE68FD8");
    const auto lower = count_in_range_answer(body, "1e4c9b93f3f0682250b6cf8331b7ee68fd8");
    // Letter case never changes the answer.
    if (upper.has_value() != lower.has_value()) std::abort();
    if (upper && *upper != *lower) std::abort();
    // An accepted answer holds at least one entry.
    if (upper && body.find(':') == std::string_view::npos) std::abort();
    return 0;
}
