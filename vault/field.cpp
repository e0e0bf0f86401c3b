/*
 * Builds fields of each kind through one shared helper, so the factories differ only in the type
 * and hidden flag they pass on.
 */
#include "vault/field.hpp"

namespace corvane::vault {
namespace {

// Does no checking: an empty id, a malformed address or a bad TOTP value is stored as given. The
// id and label are copied into the field's own strings, so the caller's buffers may go away
// afterwards.
Field make(std::string_view id, std::string_view label, FieldType type, std::string_view value,
           bool hidden) {
    Field field;
    field.id = id;
    field.label = label;
    field.field_type = type;
    field.value = common::SecretString(value);
    field.hidden = hidden;
    return field;
}

}  // namespace

Field Field::text(std::string_view id, std::string_view label, std::string_view value) {
    return make(id, label, FieldType::Text, value, false);
}
Field Field::password(std::string_view id, std::string_view label, std::string_view value) {
    return make(id, label, FieldType::Password, value, true);
}
Field Field::email(std::string_view id, std::string_view label, std::string_view value) {
    return make(id, label, FieldType::Email, value, false);
}
Field Field::url(std::string_view id, std::string_view label, std::string_view value) {
    return make(id, label, FieldType::Url, value, false);
}
Field Field::totp(std::string_view id, std::string_view label, std::string_view value) {
    return make(id, label, FieldType::Totp, value, true);
}

}  // namespace corvane::vault
