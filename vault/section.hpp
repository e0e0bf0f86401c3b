// A named group of fields inside an item, and the canonical bytes of a list of
// sections by which two versions of an item's content are compared.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "vault/field.hpp"

namespace corvane::vault {

struct Section {
    std::string id;     // free text, identifies the section within its item
    std::string label;  // the title shown; may be empty
    std::vector<Field> fields;

    // `Section::new`: copies id and label, no fields.
    static Section create(std::string_view id, std::string_view label);
    // Appends the field as it is; duplicates are allowed.
    void add_field(Field field);

    bool operator==(const Section&) const = default;
};

// The compact JSON array of the sections, byte for byte as inside the item JSON:
// equal lists give equal bytes, and any difference (field order included) gives
// different bytes. It holds field values, so it wipes itself. Cannot fail.
common::SecretString sections_json(std::span<const Section> sections);

}  // namespace corvane::vault

// JSON: {"id","label","fields"}, every key required (compiled in item.cpp).
CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::vault::Section);
