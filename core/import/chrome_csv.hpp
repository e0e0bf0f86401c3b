// The password CSV that browsers export: name, url, username, password, note.
#pragma once

#include <string_view>

#include "core/import/import_result.hpp"

namespace corvane::core::import {

// Never fails as a whole: each unreadable row is an entry of `errors`. A row is kept
// when it has a username or password, and both fields are added even when empty.
[[nodiscard]] ImportResult import_chrome_csv(std::string_view content);

}  // namespace corvane::core::import
