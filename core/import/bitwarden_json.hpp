// The unencrypted JSON export of Bitwarden: one item per entry of "items", with its
// kind, name and notes, and the login's username, password, web addresses and TOTP
// text. The export's other contents (card and identity details, SSH keys, custom
// fields, password history, passkeys, folders and favourite marks) have no place in
// an imported item; each is named in a warning instead of being dropped unsaid.
#pragma once

#include <string_view>

#include "core/import/import_result.hpp"

namespace corvane::core::import {

// Never fails as a whole. A document that does not read (not JSON, text after it, a
// required key missing, a value of the wrong type, a read key given twice) gives
// only the error "JSON parse error: {}" with the reader's description and position.
[[nodiscard]] ImportResult import_bitwarden_json(std::string_view content);

}  // namespace corvane::core::import
