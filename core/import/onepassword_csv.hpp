// The 1Password CSV export. Its columns have been spelt several ways over the years
// ("Title" or "title", "Url", "URL" or "website", "OTPAuth" or "One-time password");
// each accepted spelling is listed, any other binds nothing.
#pragma once

#include <string_view>

#include "common/time.hpp"
#include "core/import/import_result.hpp"

namespace corvane::core::import {

// Never fails as a whole: each unreadable row is an entry of `errors`. A row is kept
// when it has a username, password or TOTP text; only non-empty values become fields.
// Items are made at the times `clock` reads.
[[nodiscard]] ImportResult import_1password_csv(std::string_view content,
                                                const common::Clock& clock);

}  // namespace corvane::core::import
