// Password strength: a score 0..4 from the estimator's guess count, and the time an
// attacker making 10,000 guesses per second would need, as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::password {

struct PasswordStrength {
    std::uint8_t score = 0;             // 0 (weakest) to 4
    std::vector<std::string> feedback;  // warning first, then suggestions
    std::string crack_time;
};

PasswordStrength evaluate_strength(std::string_view password);

// The crack-time text for a whole number of seconds ("less than a second", "3 days",
// "centuries"...).
std::string crack_time_text(std::uint64_t seconds);

// The score for a guess count, on the estimator's usual thresholds.
std::uint8_t score_for_guesses(double guesses);

}  // namespace corvane::core::password
