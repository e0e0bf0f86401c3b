// The LastPass CSV export: url, username, password, totp, extra (the notes), name, and
// columns such as "grouping" and "fav" that no login field takes.
#pragma once

#include <string_view>

#include "common/time.hpp"
#include "core/import/import_result.hpp"

namespace corvane::core::import {

// Never fails as a whole: each unreadable row is an entry of `errors`. A row is kept
// when it has a username, password or TOTP text; only non-empty values become fields.
// Items are made at the times `clock` reads.
[[nodiscard]] ImportResult import_lastpass_csv(std::string_view content,
                                               const common::Clock& clock);

}  // namespace corvane::core::import
