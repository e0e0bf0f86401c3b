/*
 * Builds sections and writes a list of them as one JSON array held in a self-wiping string.
 */
#include "vault/section.hpp"

#include "common/json/writer.hpp"

namespace corvane::vault {

Section Section::create(std::string_view id, std::string_view label) {
    Section section;
    section.id = id;
    section.label = label;
    return section;
}

void Section::add_field(Field field) { fields.push_back(std::move(field)); }

common::SecretString sections_json(std::span<const Section> sections) {
    common::json::Writer writer;
    // With no sections the loop below is skipped and the result is "[]".
    writer.begin_array();
    for (const Section& section : sections) common::json::Codec<Section>::write(writer, section);
    writer.end_array();
    return writer.take_secret();
}

}  // namespace corvane::vault
