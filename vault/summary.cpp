/*
 * Derives the list view of an item by walking its sections and their fields in stored order, where
 * the first suitable field decides each derived text. VaultItemSummary::from gets the subtitle
 * from the free function of that name and the host from the first url field that yields one, then
 * copies the remaining properties. The label test and the cut to four characters serve the
 * subtitle alone. No state is kept between calls, so a changed item needs a new summary.
 */
#include "vault/summary.hpp"

#include <string_view>

#include "vault/site_match.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::vault {
namespace {

// Whether the label, fully lower-cased, contains the lower-case ASCII needle.
// Most labels are ASCII, where lower-casing is per byte and needs no copy.
bool lowered_label_contains(std::string_view label, std::string_view needle) {
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return to_lower_full(label).find(needle) != std::string::npos;
    if (label.size() < needle.size()) return false;
    // Tries each start that leaves room for the needle: in "User number" (11 bytes), "number" (6
    // bytes) is tried at 0 to 5 and found at 5.
    for (std::size_t start = 0; start + needle.size() <= label.size(); ++start) {
        std::size_t i = 0;
        while (i < needle.size()) {
            char c = label[start + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[i]) break;
            ++i;
        }
        if (i == needle.size()) return true;
    }
    return false;
}

// The last four characters of a value that has at least four, or none. An
// ill-formed sequence counts as one character, as it reads as one U+FFFD.
std::optional<std::string_view> last_four_characters(std::string_view value) {
    const std::size_t count = count_code_points(value);
    if (count < 4) return std::nullopt;
    std::size_t pos = 0;
    // Steps by code point, so the cut does not split a multi-byte character; "12345678" skips four
    // and leaves "5678".
    for (std::size_t skipped = 0; skipped + 4 < count; ++skipped) next_code_point(value, pos);
    return value.substr(pos);
}

}  // namespace

std::vector<common::SecretString> uris(const VaultItem& item) {
    std::vector<common::SecretString> out;
    for (const Section& section : item.sections) {
        for (const Field& field : section.fields) {
            if (field.field_type == FieldType::Url) out.push_back(field.value);
        }
    }
    return out;
}

common::SecretString subtitle(const VaultItem& item) {
    for (const Section& section : item.sections) {
        for (const Field& field : section.fields) {
            // Whichever comes first wins, even with an empty value, so a card holding such a field
            // does not reach the masked number below.
            if (field.field_type == FieldType::Email ||
                (field.field_type == FieldType::Text &&
                 lowered_label_contains(field.label, "username"))) {
                return field.value;
            }
        }
    }
    if (item.item_type != ItemType::CreditCard) return {};
    for (const Section& section : item.sections) {
        for (const Field& field : section.fields) {
            if (!lowered_label_contains(field.label, "number")) continue;
            // A value under four characters does not end the search; the next field labelled with
            // "number" is tried.
            if (const auto last = last_four_characters(field.value.view())) {
                common::SecretString out("**** ");
                out.append(*last);
                return out;
            }
        }
    }
    return {};
}

VaultItemSummary VaultItemSummary::from(const VaultItem& item) {
    VaultItemSummary summary;
    summary.name = item.name;
    // Qualified because the data member of the same name hides the function inside this class
    // scope.
    summary.subtitle = vault::subtitle(item);
    for (const Section& section : item.sections) {
        for (const Field& field : section.fields) {
            if (field.field_type != FieldType::Url) continue;
            const std::string_view trimmed = trim_white_space(field.value.view());
            if (trimmed.empty()) continue;
            if (auto host = extract_host(trimmed)) {
                summary.host = std::move(host);
                break;
            }
        }
        // The inner break leaves only this section's fields; without this one a later section
        // could overwrite the host.
        if (summary.host) break;
    }
    summary.tags = item.tags;
    summary.id = item.id;
    summary.folder_id = item.folder_id;
    summary.created_at = item.created_at;
    summary.updated_at = item.updated_at;
    summary.favorite = item.favorite;
    summary.item_type = item.item_type;
    return summary;
}

}  // namespace corvane::vault
