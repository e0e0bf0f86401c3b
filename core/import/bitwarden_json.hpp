// The unencrypted JSON export of Bitwarden: one item per entry of "items", with its
// kind, name, notes, favourite mark and folder, the login's fields, the details of a
// card, an identity or an SSH key in that kind's own fields, custom fields and the
// password history in sections of their own; the export's folders (and an
// organisation's collections) become folders. What has no place in an item (passkeys,
// a custom field that only links to another field, a second collection) is named in a
// warning instead of being dropped unsaid.
#pragma once

#include <string_view>

#include "common/time.hpp"
#include "core/import/import_result.hpp"

namespace corvane::core::import {

// Never fails as a whole. A document that does not read (not JSON, text after it, a
// required key missing, a value of the wrong type, a read key given twice) gives
// only the error "JSON parse error: {}" with the reader's description and position.
// Items and folders are made at the times `clock` reads.
[[nodiscard]] ImportResult import_bitwarden_json(std::string_view content,
                                                 const common::Clock& clock);

}  // namespace corvane::core::import
