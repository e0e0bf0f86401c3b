#include "core/password/strength.hpp"

#include <zxcvbn.h>

#include <cmath>

#include "common/secret.hpp"

namespace corvane::core::password {
namespace {

std::string plural(std::uint64_t count, std::string_view unit) {
    std::string text = std::to_string(count);
    text.append(" ").append(unit);
    if (count != 1) text.push_back('s');
    return text;
}

}  // namespace

std::uint8_t score_for_guesses(double guesses) {
    // The estimator's own bands: each step is a hundredfold (then ten-thousandfold)
    // more guesses, with a small margin so that exact powers land in the lower band.
    if (guesses < 1e3 + 5) return 0;
    if (guesses < 1e6 + 5) return 1;
    if (guesses < 1e8 + 5) return 2;
    if (guesses < 1e10 + 5) return 3;
    return 4;
}

std::string crack_time_text(std::uint64_t s) {
    constexpr std::uint64_t kMinute = 60, kHour = 3600, kDay = 86400;
    constexpr std::uint64_t kMonth = 31 * kDay, kYear = 12 * kMonth;
    if (s == 0) return "less than a second";
    if (s < kMinute) return plural(s, "second");
    if (s < kHour) return plural(s / kMinute, "minute");
    if (s < kDay) return plural(s / kHour, "hour");
    if (s < kMonth) return plural(s / kDay, "day");
    if (s < kYear) return plural(s / kMonth, "month");
    if (s < 100 * kYear) return plural(s / kYear, "year");
    return "centuries";
}

PasswordStrength evaluate_strength(std::string_view password) {
    // The estimator reads a C string: an embedded NUL would end the password early and
    // rate only its prefix. A NUL becomes a control character no dictionary word or
    // keyboard pattern holds, so it still counts as one more character.
    common::SecretString text(password);
    for (char& c : text.storage()) {
        if (c == '\0') c = '\x01';
    }
    const double entropy_bits = ZxcvbnMatch(text.data(), nullptr, nullptr);
    const double guesses = std::exp2(entropy_bits);

    PasswordStrength result;
    result.score = score_for_guesses(guesses);
    const double seconds = guesses / 10000.0;
    // Beyond 2^64 seconds the text is "centuries" anyway; the clamp keeps the
    // conversion defined.
    const std::uint64_t whole =
        seconds >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(seconds);
    result.crack_time = crack_time_text(whole);
    return result;
}

}  // namespace corvane::core::password
