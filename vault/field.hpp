// One typed value of an item. The value is a secret: its whole buffer is wiped
// when the field is destroyed; id and label are plain text.
#pragma once

#include <string>
#include <string_view>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "vault/item_type.hpp"

namespace corvane::vault {

struct Field {
    std::string id;     // free text chosen by the creator, unique or not
    std::string label;  // shown to the user; may be empty
    FieldType field_type = FieldType::Text;
    common::SecretString value;  // stored exactly as given, whatever the kind
    bool hidden = false;         // concealed by default; independent of the kind

    // Each copies id, label and value unchanged and sets the kind and hidden flag:
    // text, email and url are shown, password and totp hidden.
    static Field text(std::string_view id, std::string_view label, std::string_view value);
    static Field password(std::string_view id, std::string_view label, std::string_view value);
    static Field email(std::string_view id, std::string_view label, std::string_view value);
    static Field url(std::string_view id, std::string_view label, std::string_view value);
    static Field totp(std::string_view id, std::string_view label, std::string_view value);

    bool operator==(const Field&) const = default;
};

}  // namespace corvane::vault

// JSON: {"id","label","field_type","value","hidden"}, every key required. The
// item family's codecs are compiled in item.cpp.
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::vault::Field);
