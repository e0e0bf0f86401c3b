/*
 * Turns an otpauth URI into parameters, and parameters plus a time into a one-time code. The
 * parser and generate_totp both rely on TotpParams::valid() for the limits. generate_totp then
 * divides the time into a step counter and leaves the HMAC and the truncation to generate_hotp,
 * which does not check the limits itself. The countdown reads the clock through the same clamping
 * helper as the codes, so both change step at the same second.
 */
#include "crypto/totp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "crypto/hash.hpp"

namespace corvane::crypto {
namespace {

constexpr std::uint32_t kMinDigits = 6;
constexpr std::uint32_t kMaxDigits = 8;
constexpr std::uint64_t kMaxPeriod = 86'400;

// These two touch ASCII letters only and ignore the locale; other bytes pass through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decimal digits with an optional leading "+", nothing else, within the type.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // Only one sign is dropped: "+7" reads as 7, while "++7" fails the digit check and "+" alone
    // is left empty.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // from_chars would stop quietly at the first other character, so "3O" must be turned away as a
    // whole here.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for T is an error, not a wrapped value: 4294967302 does not become 6 in
    // 32 bits.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A clock before the epoch counts as the epoch itself, so codes stay defined.
std::uint64_t unix_seconds(common::Timestamp now) {
    return now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds);
}

HashAlgorithm hash_of(TotpAlgorithm algorithm) {
    switch (algorithm) {
        case TotpAlgorithm::Sha1:
            return HashAlgorithm::Sha1;
        case TotpAlgorithm::Sha256:
            return HashAlgorithm::Sha256;
        case TotpAlgorithm::Sha512:
            return HashAlgorithm::Sha512;
    }
    // Reached only by a value outside the three enumerators.
    return HashAlgorithm::Sha1;
}

}  // namespace

// The lower limit on the period also keeps the division in generate_totp from dividing by zero.
bool TotpParams::valid() const noexcept {
    return !secret.empty() && digits >= kMinDigits && digits <= kMaxDigits && period >= 1 &&
           period <= kMaxPeriod;
}

// Fields the query leaves out keep their defaults, and the label before the "?" is not examined.
// Ranges are checked once after the loop, so "digits=9&digits=6" is accepted, whereas a malformed
// value is refused at once even if a later one would replace it.
std::optional<TotpParams> parse_totp_uri(std::string_view uri) {
    if (!uri.starts_with(kTotpUriPrefix)) {
        return std::nullopt;
    }
    const auto question = uri.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = uri.substr(question + 1);
    if (const auto next = query.find('?'); next != std::string_view::npos) {
        query = query.substr(0, next);
    }

    TotpParams params;
    bool have_secret = false;
    std::size_t start = 0;
    // The body runs at least once, so an empty query yields an empty piece and is refused for
    // lacking "=". After a trailing "&", start equals the query's length, for which substr still
    // returns an empty piece.
    while (true) {
        const auto amp = query.find('&', start);
        const std::string_view piece = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The first "=" splits the piece; later ones stay in the value, so Base32 padding reaches
        // the decoder.
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            return std::nullopt;
        }
        std::string key(piece.substr(0, eq));
        std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
        const std::string_view value = piece.substr(eq + 1);

        if (key == "secret") {
            // The upper-cased copy is still the secret, so it is held in a SecretString, unlike
            // the plain string used for the algorithm name.
            common::SecretString upper(value);
            std::transform(upper.storage().begin(), upper.storage().end(), upper.storage().begin(),
                           ascii_upper);
            auto decoded = common::base32_decode_unpadded_secret(upper.view());
            if (!decoded) {
                return std::nullopt;
            }
            params.secret = std::move(*decoded);
            have_secret = true;
        } else if (key == "algorithm") {
            std::string upper(value);
            std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
            if (upper == "SHA1") {
                params.algorithm = TotpAlgorithm::Sha1;
            } else if (upper == "SHA256") {
                params.algorithm = TotpAlgorithm::Sha256;
            } else if (upper == "SHA512") {
                params.algorithm = TotpAlgorithm::Sha512;
            } else {
                return std::nullopt;
            }
        } else if (key == "digits") {
            const auto digits = parse_unsigned<std::uint32_t>(value);
            if (!digits) {
                return std::nullopt;
            }
            params.digits = *digits;
        } else if (key == "period") {
            const auto period = parse_unsigned<std::uint64_t>(value);
            if (!period) {
                return std::nullopt;
            }
            params.period = *period;
        }

        // The last piece must leave here: npos + 1 wraps to 0 and the loop would start over
        // without end.
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    if (!have_secret || !params.valid()) {
        return std::nullopt;
    }
    return params;
}

std::string generate_totp(const TotpParams& params, common::Timestamp now) {
    if (!params.valid()) {
        return {};
    }
    // Integer division gives all seconds of a step one counter: with a period of 30, times 30 to
    // 59 all give 1.
    return generate_hotp(params.secret, unix_seconds(now) / params.period, params.digits,
                         params.algorithm);
}

std::string generate_hotp(std::span<const std::uint8_t> secret, std::uint64_t counter,
                          std::uint32_t digits, TotpAlgorithm algorithm) {
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The counter is written with its most significant byte first, as RFC 4226 requires, so
        // counter 1 becomes seven zero bytes and then 01.
        message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    const common::SecretBytes mac = hmac(hash_of(algorithm), secret, message);
    // The low four bits of the last byte give an offset of 0 to 15. Four bytes are read from
    // there, up to index 18 at most, which fits even SHA-1's 20 bytes.
    const std::size_t offset = mac[mac.size() - 1] & 0x0f;
    // Masking the top bit keeps the value within 31 bits, at most 2147483647.
    const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                                (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(mac[offset + 3]);
    // Beyond ten digits the 31-bit value is simply padded; the modulus would overflow.
    std::uint64_t modulus = 1;
    // Six digits give 1000000. Growth stops at 10^10, the first power above the 32-bit maximum,
    // where the remainder is the value itself.
    for (std::uint32_t i = 0; i < digits && modulus <= std::numeric_limits<std::uint32_t>::max();
         ++i) {
        modulus *= 10;
    }
    std::string code = std::to_string(value % modulus);
    if (code.size() < digits) {
        code.insert(0, digits - code.size(), '0');
    }
    return code;
}

std::uint64_t remaining_seconds(std::uint64_t period, common::Timestamp now) {
    // Without this check the remainder below would divide by zero.
    if (period == 0) {
        return 0;
    }
    return period - unix_seconds(now) % period;
}

}  // namespace corvane::crypto
