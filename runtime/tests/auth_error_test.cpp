/*
 * Pins the exact message of AuthError values built through their factory functions, using a table
 * of errors and expected texts. A changed wording, or an argument dropped from its message, fails
 * the comparison. The numeric value given to auth_request is checked apart from the table.
 */
#include "runtime/auth_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::runtime {
namespace {
namespace auth_error_test {

TEST(AuthError, DisplaysItsFixedTexts) {
    struct Case {
        AuthError error;
        std::string text;
    };
    // Arguments such as "x", "y" and "z" differ from row to row, so each expected text shows where
    // its own detail must appear; rate_limited(30) must print its number as seconds.
    const std::vector<Case> cases = {
        {AuthError::data_dir_not_configured(), "runtime data directory is not configured"},
        {AuthError::rate_limited(30), "too many failed attempts; wait 30 seconds"},
        {AuthError::invalid_secret_key(), "invalid Secret Key"},
        {AuthError::unlock_failed(), "wrong password, unavailable database, or damaged local data"},
        {AuthError::account_metadata("x"), "account metadata error: x"},
        {AuthError::vault_unlock("y"), "vault unlock error: y"},
        {AuthError::invalid_account_input("z"), "invalid account input: z"},
        {AuthError::account_exists(), "an account already exists on this device"},
        {AuthError::orphan_vault_data(),
         "local vault data exists without matching account metadata"},
        {AuthError::invalid_credentials(), "account credentials are invalid"},
        {AuthError::two_factor_required(), "two-factor authentication is required"},
        {AuthError::network("timed out"), "network request failed: timed out"},
        {AuthError::auth_request("auth/two_factor_required", 12),
         "Authentication request failed (auth/two_factor_required)"},
        {AuthError::background_task_failed(), "background authentication task failed"},
        {AuthError::biometric_not_configured(), "biometric unlock is not configured"},
        {AuthError::cloud_auth_expired(), "cloud authentication has expired"},
        {AuthError::reset_link_invalid(), "password reset link is invalid or expired"},
        {AuthError::master_password_changed(),
         "the server may have changed the master password; re-authenticate with the new "
         "password before retrying"},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every wrong text.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
    // The 12 appears nowhere in the message, so the table alone would not notice it being lost.
    EXPECT_EQ(AuthError::auth_request("code", 12).value(), 12u);
}

}  // namespace auth_error_test
}  // namespace
}  // namespace corvane::runtime
