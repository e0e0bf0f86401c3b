// The password CSV that browsers export: name, url, username, password, note.
#pragma once

#include <string_view>

#include "common/time.hpp"
#include "core/import/import_result.hpp"

namespace corvane::core::import {

// Never fails as a whole: each unreadable row is an entry of `errors`. A row is kept
// when it has a username or password, and both fields are added even when empty.
// Items are made at the times `clock` reads.
[[nodiscard]] ImportResult import_chrome_csv(std::string_view content, const common::Clock& clock);

}  // namespace corvane::core::import
