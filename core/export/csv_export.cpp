/*
 * Turns vault items into CSV text, built in a string that wipes itself. export_csv writes the
 * header and then, for each item, reduces its sections to three slots and hands six cells to
 * append_csv_record, which joins them and leaves the quoting to append_cell. The slots are views
 * into the items, not copies, so the items must stay alive and unchanged until their record has
 * been appended.
 */
#include "core/export/csv_export.hpp"

#include <array>

#include "vault/unicode_text.hpp"

namespace corvane::core::exports {
namespace {

bool needs_quotes(std::string_view cell) {
    return cell.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Written exactly as stored, whatever its first character: the file exists to be
// imported elsewhere, and a prefix that stopped a spreadsheet from running a formula
// would come back as part of the password.
void append_cell(common::SecretString& out, std::string_view cell) {
    if (!needs_quotes(cell)) {
        out.append(cell);
        return;
    }
    out.push_back('"');
    for (const char c : cell) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// The first non-empty value of each slot, in section then field order.
struct Slots {
    std::string_view url;
    std::string_view username;
    std::string_view password;
};

// Searches the lower-cased label, so "Work USERNAME (old)" matches while "User name" and "Login"
// do not.
bool labels_a_username(std::string_view label) {
    return vault::to_lower_full(label).find("username") != std::string::npos;
}

// An e-mail field and a labelled text field compete for the user name, and the earlier one with a
// value wins: bob followed by a@x gives bob. An empty value claims no slot, so a later field can
// still fill it.
Slots fill_slots(const vault::VaultItem& item) {
    Slots slots;
    for (const auto& section : item.sections) {
        for (const auto& field : section.fields) {
            const std::string_view value = field.value.view();
            if (value.empty()) continue;
            switch (field.field_type) {
                case vault::FieldType::Url:
                    if (slots.url.empty()) slots.url = value;
                    break;
                case vault::FieldType::Password:
                    if (slots.password.empty()) slots.password = value;
                    break;
                case vault::FieldType::Email:
                    if (slots.username.empty()) slots.username = value;
                    break;
                case vault::FieldType::Text:
                    if (slots.username.empty() && labels_a_username(field.label))
                        slots.username = value;
                    break;
                default:
                    break;
            }
        }
    }
    return slots;
}

}  // namespace

void append_csv_record(common::SecretString& out, std::span<const std::string_view> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_cell(out, cells[i]);
    }
    out.push_back('\n');
}

common::SecretString export_csv(std::span<const vault::VaultItem> items) {
    common::SecretString out;
    out.append(kCsvHeader);
    for (const auto& item : items) {
        const Slots slots = fill_slots(item);
        // The order must match the columns of kCsvHeader, so a change to one needs the same change
        // to the other.
        const std::array<std::string_view, 6> cells = {
            item.name.view(), vault::label(item.item_type),
            slots.url,        slots.username,
            slots.password,   item.notes.view(),
        };
        append_csv_record(out, cells);
    }
    return out;
}

}  // namespace corvane::core::exports
