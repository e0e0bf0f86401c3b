// otpauth URI parsing: any text is refused or yields valid parameters whose code
// has exactly the requested number of digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/totp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::crypto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto params = parse_totp_uri(text);
    if (!params) {
        return 0;
    }
    if (!params->valid()) {
        std::abort();
    }
    const corvane::common::Timestamp now = corvane::common::SystemClock().now();
    const std::string code = generate_totp(*params, now);
    if (code.size() != params->digits) {
        std::abort();
    }
    for (char c : code) {
        if (c < '0' || c > '9') {
            std::abort();
        }
    }
    const auto left = remaining_seconds(params->period, now);
    if (left < 1 || left > params->period) {
        std::abort();
    }
    return 0;
}
