// One item of "export.data" as a vault item: the kind from its category code, a
// stable id, its login fields, websites, sections, password history and file
// metadata as typed fields. An item of a category not known here keeps its whole
// details as JSON text, so that nothing of it is lost.
#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "common/ascii.hpp"
#include "common/json/json.hpp"
#include "core/import/onepassword_pux.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::import::onepassword_pux {
namespace {

using common::SecretString;
using vault::FieldType;
using vault::ItemType;
using vault::Section;

// Pairs an export category code with the vault kind it becomes. convert_item compares the code as
// exact text, so "001" matches and "1" does not.
struct Category {
    std::string_view code;
    ItemType kind;
};
// Several codes may share a kind: "003" and "104" both become SecureNote. The array length must
// equal the number of rows, since a missing row would leave an entry with an empty code, which an
// empty category text would match.
constexpr std::array<Category, 20> kCategories = {{
    {"001", ItemType::Login},           {"002", ItemType::CreditCard},
    {"003", ItemType::SecureNote},      {"004", ItemType::Identity},
    {"005", ItemType::Password},        {"006", ItemType::Document},
    {"100", ItemType::SoftwareLicense}, {"101", ItemType::BankAccount},
    {"102", ItemType::Database},        {"103", ItemType::DriverLicense},
    {"104", ItemType::SecureNote},      {"105", ItemType::Membership},
    {"106", ItemType::Passport},        {"107", ItemType::Membership},
    {"108", ItemType::IdCard},          {"109", ItemType::WirelessRouter},
    {"110", ItemType::Server},          {"111", ItemType::Login},
    {"112", ItemType::ApiCredential},   {"113", ItemType::MedicalRecord},
}};

// Texts that a check box or switch leaves in a login form: not a credential.
constexpr std::array<std::string_view, 8> kSwitchStates = {"0",   "1",   "on",   "no",
                                                           "off", "yes", "true", "false"};

constexpr std::string_view kDetailsSeparator = " \u00B7 ";

using common::ascii_lower;

// Comparing the lengths first avoids building two lowered copies for texts that cannot match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Empty text counts as blank too. Callers use this to decide whether a title, label or tag is
// usable; the text they then pass on is not trimmed.
bool is_blank(std::string_view text) { return vault::trim_white_space(text).empty(); }

// The copy leaves SecretString for an ordinary string, so it is used here for labels, titles and
// tags, while field values stay SecretString.
std::string to_string(const SecretString& text) { return std::string(text.view()); }

// "loginEmail" reads "Login Email", "first_name" reads "First name".
std::string readable_label(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    // The first character is not tested as a separator or a capital, so "Email" gets no leading
    // space. Full upper-casing can give more than one character ("ß" becomes "SS"), which is why a
    // string is taken back.
    if (pos < name.size()) {
        const std::size_t start = pos;
        vault::next_code_point(name, pos);
        out = vault::to_upper_full(name.substr(start, pos - start));
    }
    // A separator turns into a space and the letter after it keeps its case; a capital gets a
    // space before it. "homePhone_number" gives "Home Phone number", and a run of capitals is
    // split, so "userID" gives "User I D".
    while (pos < name.size()) {
        const std::size_t start = pos;
        const char32_t c = vault::next_code_point(name, pos);
        if (c == U'-' || c == U'_') {
            out.push_back(' ');
            continue;
        }
        if (vault::is_uppercase(c)) out.push_back(' ');
        out.append(name.substr(start, pos - start));
    }
    return out;
}

// Returned as SecretString because raw details can hold passwords. convert_item measures this text
// against its size limit, so the added layout counts too.
SecretString pretty_json(const Json& value) {
    common::json::Writer writer(common::json::Writer::Style::Pretty);
    writer.value(value);
    return writer.take_secret();
}

// The category text as a quoted string literal, for a message.
std::string quoted_literal(std::string_view text) {
    // The JSON writer supplies the quotes and escapes what is inside, so a category holding a
    // quote or a line break still reads as one literal.
    common::json::Writer writer;
    writer.string(text);
    return writer.take_string();
}

// The separator goes before each part but the first, so a single part comes out unchanged and an
// empty list gives empty text.
SecretString join_parts(const std::vector<SecretString>& parts) {
    SecretString joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) joined.append(kDetailsSeparator);
        joined.append(parts[i].view());
    }
    return joined;
}

// An entry becomes a field if it is an object with a non-empty scalar value, unless it is an
// unnamed switch. Its label and its kind are then chosen independently of each other.
void add_login_fields(const Json& login_fields, Section& section) {
    if (!login_fields.is_array()) return;
    std::size_t index = 0;
    for (const Json& field : login_fields) {
        // Counted before any skip, so ids and fallback labels follow the place in the export. If
        // entry 0 is dropped, entry 1 is still "login-1" and, without a name, "Login Field 2".
        const std::size_t i = index++;
        if (!field.is_object()) continue;
        auto value = scalar_string(member(&field, "value"));
        if (!value || value->empty()) continue;
        const SecretString designation =
            scalar_string(member(&field, "designation")).value_or(SecretString());
        const SecretString name = first_scalar(&field, {"name", "id"}).value_or(SecretString());
        const SecretString field_type =
            first_scalar(&field, {"fieldType", "type"}).value_or(SecretString());
        // A view into field_type, which therefore has to stay a named variable for the rest of the
        // loop body.
        const std::string_view type = field_type.view();
        // These types mark an entry as a real credential even without a name, so an unnamed "P"
        // entry with the value "1" is kept rather than taken for a check box.
        const bool single_letter_credential =
            type == "TEL" || type == "A" || type == "E" || type == "P" || type == "U";

        std::string label;
        if (!designation.empty()) {
            label = readable_label(designation.view());
        } else if (!name.empty()) {
            label = readable_label(name.view());
        } else {
            if (!single_letter_credential) {
                // Trimmed and lower-cased before the search, so " True " is dropped like "true". A
                // named entry with the same value has taken an earlier branch and is kept.
                const std::string state = ascii_lower(vault::trim_white_space(value->view()));
                if (std::find(kSwitchStates.begin(), kSwitchStates.end(), state) !=
                    kSwitchStates.end())
                    continue;
            }
            label = "Login Field " + std::to_string(i + 1);
        }

        FieldType kind = FieldType::Text;
        if (type == "TEL") {
            kind = FieldType::Phone;
        } else if (type == "A") {
            kind = FieldType::Note;
        } else if (type == "E") {
            kind = FieldType::Email;
        } else if (type == "P") {
            kind = FieldType::Password;
        } else if (type == "U") {
            kind = FieldType::Url;
        } else if (equals_ignoring_ascii_case(designation.view(), "username") &&
                   value->view().find('@') != std::string_view::npos) {
            kind = FieldType::Email;
        } else if (equals_ignoring_ascii_case(designation.view(), "password")) {
            kind = FieldType::Password;
        }
        // The value is moved here, so every test on its text has to come before this call. The
        // final flag follows the chosen kind and is set for passwords alone.
        add_field(section, "login-" + std::to_string(i), std::move(label), std::move(*value), kind,
                  kind == FieldType::Password);
    }
}

struct Website {
    SecretString address;
    std::string label;
};

// Gathers all candidates first, then adds those that are not empty and not seen before. With url
// "a" and urls ["a", "b"] the candidates are a, a, b, and the fields are url-0 "Website" and url-2
// "Website 2".
void add_websites(const Json& overview, Section& section) {
    std::vector<Website> candidates;
    if (auto url = scalar_string(member(&overview, "url")))
        candidates.push_back({std::move(*url), "Website"});
    if (const Json* urls = member(&overview, "urls"); urls != nullptr && urls->is_array()) {
        std::size_t position = 0;
        for (const Json& entry : *urls) {
            // Advanced for every entry, even one that yields no address, so the label gives the
            // place in the list counted from 1. The k below counts candidates instead.
            const std::string fallback = "Website " + std::to_string(++position);
            if (entry.is_string()) {
                candidates.push_back({*scalar_string(&entry), fallback});
                continue;
            }
            if (!entry.is_object()) continue;
            auto address = first_scalar(&entry, {"url", "href"});
            if (!address) continue;
            const auto label = first_scalar(&entry, {"label", "name"});
            candidates.push_back({std::move(*address), label && !is_blank(label->view())
                                                           ? to_string(*label)
                                                           : fallback});
        }
    }
    // A dropped candidate keeps its position, so that an address keeps its id
    // when an earlier duplicate of it goes away.
    std::set<std::string_view> added;
    // The vector must not grow from here on: the set holds views into its addresses, and a
    // reallocation could leave them dangling.
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        Website& candidate = candidates[k];
        if (candidate.address.empty() || !added.insert(candidate.address.view()).second) continue;
        // The label is moved but the address is not, because the set still holds a view of it.
        add_field(section, "url-" + std::to_string(k), std::move(candidate.label),
                  candidate.address, FieldType::Url, false);
    }
}

// Uses the first of three keys that holds a text, number or boolean. If that text is blank the
// search ends, so a blank title at index 0 gives "Section 1" even when a name is present.
std::string section_title(const Json& section, std::size_t index) {
    for (const std::string_view key : {"title", "name", "label"}) {
        const Json* title = member(&section, key);
        if (title == nullptr || !(title->is_string() || title->is_number() || title->is_boolean()))
            continue;
        const auto text = scalar_string(title);
        if (is_blank(text->view())) break;
        return to_string(*text);
    }
    return "Section " + std::to_string(index + 1);
}

// Appends in a fixed order: listed sections, loose custom fields, password history, document
// metadata. The order matters later, since deduplicate_fields keeps the first of equal fields. The
// first three kinds of section are left out when they end up without fields.
void add_sections(const Json& details, std::vector<Section>& sections) {
    if (const Json* list = member(&details, "sections"); list != nullptr && list->is_array()) {
        std::size_t index = 0;
        for (const Json& entry : *list) {
            // Entries that are skipped still use up an index, so "1password-section-2" is the
            // third entry of the list whatever became of the first two.
            const std::size_t j = index++;
            if (!entry.is_object()) continue;
            Section section =
                Section::create("1password-section-" + std::to_string(j), section_title(entry, j));
            if (const Json* fields = member(&entry, "fields"))
                append_custom_fields(*fields, section, j);
            if (!section.fields.empty()) sections.push_back(std::move(section));
        }
    }
    if (const Json* fields = member(&details, "fields"); fields != nullptr && fields->is_array()) {
        Section section = Section::create("1password-custom", "Custom Fields");
        // These fields stand in no listed section, so a constant takes the place of the list
        // index.
        append_custom_fields(*fields, section, kCustomFieldsSectionIndex);
        if (!section.fields.empty()) sections.push_back(std::move(section));
    }
    if (const Json* history = member(&details, "passwordHistory");
        history != nullptr && history->is_array()) {
        Section section = Section::create("1password-password-history", "Password History");
        std::size_t index = 0;
        for (const Json& entry : *history) {
            const std::size_t i = index++;
            // An entry may be an object or the bare password itself.
            auto password = entry.is_object() ? first_scalar(&entry, {"password", "value"})
                                              : scalar_string(&entry);
            if (!password || password->empty()) continue;
            // The id counts from 0 and the label from 1. As the label is part of the key in
            // deduplicate_fields, the same old password at two positions is kept twice.
            add_field(section, "previous-password-" + std::to_string(i),
                      "Previous Password " + std::to_string(i + 1), std::move(*password),
                      FieldType::Password, true);
        }
        if (!section.fields.empty()) sections.push_back(std::move(section));
    }
    if (const Json* document = member(&details, "documentAttributes");
        document != nullptr && document->is_object()) {
        // The fallback name means that even an empty object gives one part to show, so this
        // section is added without the test for fields used above.
        SecretString name = first_scalar(document, {"fileName", "filename", "name"})
                                .value_or(SecretString("1Password attachment"));
        // The name is copied because it also becomes the label. A file "scan.pdf" of size 2048
        // with id "d1" reads "scan.pdf · 2048 bytes · 1Password document id: d1".
        std::vector<SecretString> parts = {name};
        if (auto size = first_scalar(document, {"decryptedSize", "size"})) {
            size->append(" bytes");
            parts.push_back(std::move(*size));
        }
        if (auto id = first_scalar(document, {"documentId", "documentID", "id"})) {
            SecretString part("1Password document id: ");
            part.append(id->view());
            parts.push_back(std::move(part));
        }
        Section section = Section::create("1password-document", "Attachment Metadata");
        add_field(section, "attachment-metadata", to_string(name), join_parts(parts),
                  FieldType::File, false);
        sections.push_back(std::move(section));
    }
}

// Stores a readable summary line and, beside it, the whole object as compact JSON, so that keys
// not picked out here are kept as well.
void add_archive_file(const Json& file, std::vector<Section>& sections) {
    const Json* attributes = member(&file, "attrs");
    // Attributes that are not an object are treated like missing ones: size and id are left out,
    // and the name is looked for on the file object itself.
    if (attributes != nullptr && !attributes->is_object()) attributes = nullptr;
    SecretString name = first_scalar(attributes, {"fileName", "filename", "name"})
                            .or_else([&] {
                                // Runs when the attributes gave no name.
                                return first_scalar(&file, {"fileName", "filename", "name"});
                            })
                            .value_or(SecretString("1Password file"));
    std::vector<SecretString> parts = {name};
    if (auto path = scalar_string(member(&file, "path"))) {
        SecretString part("archive path: ");
        part.append(path->view());
        parts.push_back(std::move(part));
    }
    if (attributes != nullptr) {
        if (auto size = first_scalar(attributes, {"decryptedSize", "size"})) {
            size->append(" bytes");
            parts.push_back(std::move(*size));
        }
        if (auto id = first_scalar(attributes, {"documentId", "documentID", "uuid", "id"})) {
            SecretString part("1Password file id: ");
            part.append(id->view());
            parts.push_back(std::move(part));
        }
    }
    Section section = Section::create("1password-archive-file", "Archive File Metadata");
    add_field(section, "archive-file", to_string(name), join_parts(parts), FieldType::File, false);
    add_field(section, "archive-file-json", "Original file metadata", compact_json(file),
              FieldType::Note, false);
    sections.push_back(std::move(section));
}

// An index of 1 or more marks a favourite. A missing, zero, negative, fractional or non-numeric
// one does not.
bool is_favourite(const Json* fav_index) {
    if (fav_index == nullptr) return false;
    // Unsigned numbers come first because the JSON library counts them as integers too, and
    // reading one above the int64 maximum as signed would change its value.
    if (fav_index->is_number_unsigned()) {
        const auto value = fav_index->get<std::uint64_t>();
        return value >= 1 &&
               value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return fav_index->is_number_integer() && fav_index->get<std::int64_t>() >= 1;
}

}  // namespace

// Accepts an object, or a string that holds one as JSON text, and returns its own copy. Text that
// does not parse, or parses to something else, gives the same empty result as a missing value.
std::optional<Json> value_object(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_object()) return *value;
    if (!value->is_string()) return std::nullopt;
    auto parsed = common::json::parse_secret(value->get_ref<const Json::string_t&>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Text is tried as a decimal integer before RFC 3339, so "1700000000" is handled like the number
// 1700000000. Fractional numbers, booleans and unreadable text give no timestamp.
std::optional<common::Timestamp> timestamp(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        // This has to come before the cast, which would turn a larger number negative.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return epoch_seconds_or_millis(static_cast<std::int64_t>(number));
    }
    if (value->is_number_integer()) return epoch_seconds_or_millis(value->get<std::int64_t>());
    if (!value->is_string()) return std::nullopt;
    const std::string_view text = value->get_ref<const Json::string_t&>();
    if (const auto number = parse_decimal_integer(text)) return epoch_seconds_or_millis(*number);
    auto parsed = common::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Appends in reading order and flattens nested lists: ["a", ["b", {"name": "c"}]] gives a, b, c.
// Bare numbers, booleans and nulls add nothing. Repeats stay in until deduplicate_strings runs.
void collect_tags(const Json& value, std::vector<std::string>& tags) {
    if (value.is_string()) {
        const std::string_view tag = value.get_ref<const Json::string_t&>();
        if (!is_blank(tag)) tags.emplace_back(tag);
    } else if (value.is_array()) {
        for (const Json& element : value) collect_tags(element, tags);
    } else if (value.is_object()) {
        const auto tag = first_scalar(&value, {"name", "title"});
        if (tag && !is_blank(tag->view())) tags.push_back(to_string(*tag));
    }
}

// Keeps the first of equal texts and the order of the rest. The comparison is exact, so "Work" and
// "work" both stay.
void deduplicate_strings(std::vector<std::string>& texts) {
    std::set<std::string> seen;
    std::vector<std::string> kept;
    kept.reserve(texts.size());
    for (std::string& text : texts) {
        // The set takes its copy before the text is moved away; the other order would compare a
        // moved-from string.
        if (seen.insert(text).second) kept.push_back(std::move(text));
    }
    texts = std::move(kept);
}

// Fields are equal when label, kind and value agree. Section and field id play no part, so a later
// copy goes even from another section. This can leave a section empty, which convert_item then
// removes.
void deduplicate_fields(std::vector<Section>& sections) {
    // The set holds views into the fields, which stay in place until every
    // decision is made; no copy of a value is made.
    using Key = std::tuple<std::string_view, FieldType, std::string_view>;
    std::set<Key> seen;
    std::vector<std::vector<bool>> keep(sections.size());
    for (std::size_t s = 0; s < sections.size(); ++s) {
        for (const vault::Field& field : sections[s].fields) {
            keep[s].push_back(
                seen.insert(Key{field.label, field.field_type, field.value.view()}).second);
        }
    }
    // Moving the fields needs a pass of its own: done in the loop above, it would leave the set
    // comparing views of moved-from text.
    for (std::size_t s = 0; s < sections.size(); ++s) {
        std::vector<vault::Field> kept;
        for (std::size_t f = 0; f < sections[s].fields.size(); ++f) {
            if (keep[s][f]) kept.push_back(std::move(sections[s].fields[f]));
        }
        sections[s].fields = std::move(kept);
    }
}

// Has three outcomes: an error text, nullopt for an item in the trash, or the converted item.
// Sections are collected from all sources first and cleared of duplicates at the end.
ItemConversion convert_item(const Json& item, const common::Uuid& vault_folder_id,
                            std::string_view vault_identifier, std::size_t index,
                            common::Timestamp now) {
    if (!item.is_object()) return std::unexpected("item is not an object");

    // A missing state, or one that is not text, counts as active.
    std::string state = "active";
    if (const Json* value = member(&item, "state"); value != nullptr && value->is_string()) {
        state = value->get_ref<const Json::string_t&>();
        if (equals_ignoring_ascii_case(state, "trashed")) return std::nullopt;
    }
    // Trash may also be marked by a flag beside the state. It has to be a boolean; the text "true"
    // does not count.
    if (const Json* trashed = member(&item, "trashed");
        trashed != nullptr && trashed->is_boolean() && trashed->get<bool>())
        return std::nullopt;

    const std::optional<Json> overview = value_object(member(&item, "overview"));
    const std::optional<Json> details = value_object(member(&item, "details"));
    // Both pointers lead into the optionals above, which own the objects and have to live as long
    // as the pointers are used.
    const Json* overview_ptr = overview ? &*overview : nullptr;
    const Json* details_ptr = details ? &*details : nullptr;

    const Json* category_value = member(&item, "categoryUuid");
    if (category_value == nullptr) category_value = member(&item, "categoryUUID");
    std::string category;
    bool known_category = false;
    // The kind for a missing or unknown code. Code "003" gives the same kind, so known_category is
    // what tells the cases apart further down.
    ItemType kind = ItemType::SecureNote;
    if (category_value != nullptr && category_value->is_string()) {
        category = category_value->get_ref<const Json::string_t&>();
        for (const Category& entry : kCategories) {
            if (entry.code == category) {
                kind = entry.kind;
                known_category = true;
            }
        }
    }

    SecretString name("Untitled");
    if (auto title = scalar_string(member(overview_ptr, "title"));
        title && !is_blank(title->view()))
        name = std::move(*title);
    vault::VaultItem converted = vault::VaultItem::create(kind, name, now);

    const auto source_id = first_scalar(&item, {"uuid", "id"});
    const SecretString created_text =
        scalar_string(member(&item, "createdAt")).value_or(SecretString());
    // Kept in a named string because the array below holds views; a temporary would be gone before
    // source_identifier reads it.
    const std::string position = std::to_string(index);
    const std::array<std::string_view, 4> parts = {vault_identifier, name.view(),
                                                   created_text.view(), position};
    const SecretString identifier = source_identifier("item", source_id, parts);
    converted.id = stable_source_uuid("item", identifier.view());
    converted.folder_id = vault_folder_id;
    converted.favorite = is_favourite(member(&item, "favIndex"));
    // A date that cannot be read leaves the value that create set.
    if (const auto created = timestamp(member(&item, "createdAt"))) converted.created_at = *created;
    if (const auto updated = timestamp(member(&item, "updatedAt"))) converted.updated_at = *updated;

    // Archived items are imported, unlike trashed ones, and this tag carries the state over.
    if (equals_ignoring_ascii_case(state, "archived"))
        converted.tags.emplace_back("1Password/Archived");
    if (const Json* tags = member(overview_ptr, "tags")) collect_tags(*tags, converted.tags);
    deduplicate_strings(converted.tags);

    if (details) {
        if (auto notes = first_scalar(details_ptr, {"notesPlain", "notes"}))
            converted.notes = std::move(*notes);
    }

    // Filled and added before the other sections, so when the details repeat a field, the copy
    // that survives deduplicate_fields is this one.
    Section primary = Section::create("1password-primary", "Details");
    if (const Json* login_fields = member(details_ptr, "loginFields"))
        add_login_fields(*login_fields, primary);
    if (auto password = scalar_string(member(details_ptr, "password")))
        add_field(primary, "password", "Password", std::move(*password), FieldType::Password, true);
    if (overview) add_websites(*overview, primary);
    if (!primary.fields.empty()) converted.sections.push_back(std::move(primary));

    if (details) add_sections(*details, converted.sections);
    if (const Json* file = member(&item, "file"); file != nullptr && file->is_object())
        add_archive_file(*file, converted.sections);

    if (!known_category) {
        static const Json kMissing;  // null
        // Read from the item again rather than from the parsed details, which are empty when the
        // value is not an object. A list or plain text is thus kept too, and a missing member is
        // written as null.
        const Json* raw = member(&item, "details");
        SecretString text = pretty_json(raw != nullptr ? *raw : kMissing);
        // Too much text fails the whole item instead of being cut short. A text of exactly the
        // limit still passes.
        if (text.size() > kMaxRawDetailsBytes) {
            return std::unexpected("unknown category " + quoted_literal(category) +
                                   " has raw details larger than " +
                                   std::to_string(kMaxRawDetailsBytes / 1024) + " KiB");
        }
        Section raw_section = Section::create("1password-raw", "1Password Raw Details");
        add_field(raw_section, "raw-details", "Original JSON", std::move(text), FieldType::Note,
                  false);
        converted.sections.push_back(std::move(raw_section));
        // Keeps the unknown code visible: "999" gives the tag "1Password/Category/999". Without a
        // category text there is no tag.
        if (!category.empty()) converted.tags.push_back("1Password/Category/" + category);
    }

    // Runs once every section is in place, since duplicates are found across sections. Sections it
    // empties are erased next, so the two steps cannot be swapped.
    deduplicate_fields(converted.sections);
    std::erase_if(converted.sections,
                  [](const Section& section) { return section.fields.empty(); });
    return converted;
}

}  // namespace corvane::core::import::onepassword_pux
