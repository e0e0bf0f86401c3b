// A minisign signature file and the bytes it claims to sign, checked under a fixed key, and
// the whole input read as a public-key file. Refusals are fine; a crash is not, nor an
// accepted signature that still passes once the bytes or the key change, nor an accepted
// file over its size limit. The input is the signature's Base64 text, "\n", then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "desktop/services/update_signature.hpp"

namespace {

namespace desktop = corvane::desktop;
namespace common = corvane::common;

// The key the seed corpus was signed with by the tests' signer; only its public half was
// kept, since the fuzzer only verifies.
constexpr std::string_view kFixedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkKUldRQkFnTUVCUVlIQ05KaDdhSHNOWTZuVWJwMV"
    "FhWWpYVDJ3ci9IRjR3UGFJRnBBemZENllBcTEK";

void require(bool holds) {
    if (!holds) std::abort();
}

const desktop::UpdatePublicKey& fixed_key() {
    static const desktop::UpdatePublicKey key = [] {
        auto parsed = desktop::parse_update_public_key(kFixedKey);
        require(parsed.has_value());
        return *parsed;
    }();
    return key;
}

// The decoded file with its first line replaced by an untrusted comment of `padding`
// bytes, as Base64 again: that line is signed by nothing, so only the size limit may
// change the answer.
std::string with_longer_untrusted_comment(std::string_view base64_text, std::size_t padding) {
    const auto bytes = common::base64_decode(base64_text);
    require(bytes.has_value());
    const std::string file(bytes->begin(), bytes->end());
    const auto end = file.find('\n');
    require(end != std::string::npos);
    const std::string longer = "untrusted comment: " + std::string(padding, 'p') + file.substr(end);
    return common::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(longer.data()), longer.size()));
}

// A padding that takes the Base64 text past `limit`: four characters for three bytes.
constexpr std::size_t padding_past(std::size_t limit) { return limit * 3 / 4 + 1; }

void check_signature(std::string_view signature, std::span<const std::uint8_t> data) {
    const auto& key = fixed_key();
    const auto verified = desktop::verify_update_signature(key, signature, data);
    if (!verified) return;
    require(signature.size() <= desktop::kMaxUpdateSignatureText);
    require(verified->find('\n') == std::string::npos);

    // Any other bytes are refused: each byte changed in turn (a few positions of a long
    // input), one byte more, one byte fewer.
    std::vector<std::uint8_t> changed(data.begin(), data.end());
    const std::size_t step = std::max<std::size_t>(1, changed.size() / 16);
    for (std::size_t i = 0; i < changed.size(); i += step) {
        changed[i] ^= 0x01;
        require(!desktop::verify_update_signature(key, signature, changed));
        changed[i] ^= 0x01;
    }
    changed.push_back(0);
    require(!desktop::verify_update_signature(key, signature, changed));
    if (!data.empty())
        require(!desktop::verify_update_signature(key, signature, data.first(data.size() - 1)));

    // Another key under the same id is refused.
    auto other = key;
    other.key[7] ^= 0x40;
    require(!desktop::verify_update_signature(other, signature, data));

    // The untrusted comment changes nothing until the file outgrows its limit.
    const auto padded = with_longer_untrusted_comment(signature, 3);
    const auto again = desktop::verify_update_signature(key, padded, data);
    require(padded.size() > desktop::kMaxUpdateSignatureText || (again && *again == *verified));
    const auto oversized =
        with_longer_untrusted_comment(signature, padding_past(desktop::kMaxUpdateSignatureText));
    require(oversized.size() > desktop::kMaxUpdateSignatureText);
    require(!desktop::verify_update_signature(key, oversized, data));
}

void check_public_key(std::string_view text) {
    const auto key = desktop::parse_update_public_key(text);
    if (!key) return;
    require(text.size() <= desktop::kMaxUpdateKeyText);

    const auto padded = with_longer_untrusted_comment(text, 3);
    const auto again = desktop::parse_update_public_key(padded);
    require(padded.size() > desktop::kMaxUpdateKeyText ||
            (again && again->key == key->key && again->key_id == key->key_id));
    const auto oversized =
        with_longer_untrusted_comment(text, padding_past(desktop::kMaxUpdateKeyText));
    require(oversized.size() > desktop::kMaxUpdateKeyText);
    require(!desktop::parse_update_public_key(oversized));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = std::min(input.find('\n'), input.size());
    const auto rest = std::span(data, size).subspan(std::min(split + 1, size));
    check_signature(input.substr(0, split), rest);
    check_public_key(input);
    return 0;
}
