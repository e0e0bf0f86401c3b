#include "core/import/bitwarden_json.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/writer.hpp"
#include "core/import/login_item.hpp"
#include "core/import/onepassword_pux.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::import {
namespace {

namespace json = common::json;
using common::SecretString;

using Json = json::SecretValue;

const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// The text of a string, number or boolean; none for null, arrays and objects.
std::optional<SecretString> scalar_string(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return SecretString(value->get_ref<const Json::string_t&>());
    if (value->is_boolean()) return SecretString(value->get<bool>() ? "true" : "false");
    if (value->is_number()) {
        json::Writer writer;
        writer.value(*value);
        return writer.take_secret();
    }
    return std::nullopt;
}

// Content that is read only to say that it was left out: whether the value holds
// anything (a non-empty text, a number, true), wherever it sits inside.
struct LeftOut {
    bool present = false;
};

template <json::GenericValue V>
bool holds_content(const V& value) {
    if (value.is_string()) return !value.template get_ref<const typename V::string_t&>().empty();
    if (value.is_boolean()) return value.template get<bool>();
    if (value.is_number()) return true;
    for (const auto& inner : value) {  // the elements of an array, the values of an object
        if (holds_content(inner)) return true;
    }
    return false;
}

// Any JSON value, null included; read into the wiping tree since it may be a card
// number or a private key.
struct LeftOutCodec {
    static json::Status read(json::TextReader& r, LeftOut& out) {
        Json value;
        if (auto read = r.read_value(value); !read) return read;
        out.present = holds_content(value);
        return {};
    }
    template <json::GenericValue V>
    static json::Status read(const V& value, LeftOut& out) {
        out.present = holds_content(value);
        return {};
    }
};

// A part of an item read whole and looked into by key: exports of different ages
// spell its scalars as texts or numbers, and a value of an unexpected shape is
// kept as what it says rather than failing the file.
struct Loose {
    Json value;  // null when absent
};

struct LooseCodec {
    static json::Status read(json::TextReader& r, Loose& out) { return r.read_value(out.value); }
    template <json::GenericValue V>
    static json::Status read(const V& value, Loose& out) {
        if constexpr (std::same_as<V, Json>) {
            out.value = value;
        } else {
            out.value = json::to_secret(value);
        }
        return {};
    }
};

struct BitwardenUri {
    std::optional<SecretString> uri;
};

struct BitwardenLogin {
    std::optional<SecretString> username;
    std::optional<SecretString> password;
    std::optional<SecretString> totp;
    std::optional<std::vector<BitwardenUri>> uris;
    LeftOut passkeys;
};

struct BitwardenItem {
    std::uint32_t type = 0;
    SecretString name;
    std::optional<SecretString> notes;
    std::optional<BitwardenLogin> login;
    Loose card;
    Loose identity;
    Loose ssh_key;
    Loose fields;
    Loose password_history;
    Loose folder;
    Loose collections;
    Loose favorite;
};

constexpr auto json_record(std::type_identity<BitwardenUri>) {
    return json::record<BitwardenUri>("BitwardenUri", json::omitted("uri", &BitwardenUri::uri));
}

constexpr auto json_record(std::type_identity<BitwardenLogin>) {
    return json::record<BitwardenLogin>(
        "BitwardenLogin", json::omitted("username", &BitwardenLogin::username),
        json::omitted("password", &BitwardenLogin::password),
        json::omitted("totp", &BitwardenLogin::totp), json::omitted("uris", &BitwardenLogin::uris),
        json::optional<LeftOutCodec>("fido2Credentials", &BitwardenLogin::passkeys));
}

constexpr auto json_record(std::type_identity<BitwardenItem>) {
    return json::record<BitwardenItem>(
        "BitwardenItem", json::required("type", &BitwardenItem::type),
        json::required("name", &BitwardenItem::name), json::omitted("notes", &BitwardenItem::notes),
        json::omitted("login", &BitwardenItem::login),
        json::optional<LooseCodec>("card", &BitwardenItem::card),
        json::optional<LooseCodec>("identity", &BitwardenItem::identity),
        json::optional<LooseCodec>("sshKey", &BitwardenItem::ssh_key),
        json::optional<LooseCodec>("fields", &BitwardenItem::fields),
        json::optional<LooseCodec>("passwordHistory", &BitwardenItem::password_history),
        json::optional<LooseCodec>("folderId", &BitwardenItem::folder),
        json::optional<LooseCodec>("collectionIds", &BitwardenItem::collections),
        json::optional<LooseCodec>("favorite", &BitwardenItem::favorite));
}

vault::ItemType kind_of(std::uint32_t type) {
    switch (type) {
        case 2:
            return vault::ItemType::SecureNote;
        case 3:
            return vault::ItemType::CreditCard;
        case 4:
            return vault::ItemType::Identity;
        case 5:
            return vault::ItemType::SshKey;
        default:
            return vault::ItemType::Login;
    }
}

// One detail of a card, an identity or an SSH key: the export's key, and the label
// and kind of the field it becomes (the labels of the item editor's own fields where
// one matches, so that they are shown in the user's language).
struct Detail {
    std::string_view key;
    std::string_view label;
    vault::FieldType kind;
    bool hidden;
};

using enum vault::FieldType;
constexpr Detail kCardName = {"cardholderName", "Cardholder", Text, false};
constexpr Detail kCardBrand = {"brand", "Brand", Text, false};
constexpr Detail kCardNumber = {"number", "Card Number", Text, true};
constexpr Detail kCardMonth = {"expMonth", "Expiry Month", Text, false};
constexpr Detail kCardYear = {"expYear", "Expiry Year", Text, false};
constexpr Detail kCardCode = {"code", "CVV", Text, true};

constexpr std::array<Detail, 18> kIdentityDetails = {{
    {"title", "Title", Text, false},
    {"firstName", "First Name", Text, false},
    {"middleName", "Middle Name", Text, false},
    {"lastName", "Last Name", Text, false},
    {"username", "Username", Text, false},
    {"company", "Company", Text, false},
    {"email", "Email", Email, false},
    {"phone", "Phone", Phone, false},
    {"address1", "Address", Address, false},
    {"address2", "Address Line 2", Address, false},
    {"address3", "Address Line 3", Address, false},
    {"city", "City", Text, false},
    {"state", "State / Province", Text, false},
    {"postalCode", "Postal Code", Text, false},
    {"country", "Country", Text, false},
    {"ssn", "Social Security Number", Text, true},
    {"passportNumber", "Passport Number", Text, false},
    {"licenseNumber", "License Number", Text, false},
}};

constexpr std::array<Detail, 3> kSshKeyDetails = {{
    {"privateKey", "Private Key", Text, true},
    {"publicKey", "Public Key", Text, false},
    {"keyFingerprint", "Fingerprint", Text, false},
}};

// A detail's text; none when it is absent, null or empty. A list or an object where
// a text belongs is kept as its JSON text rather than dropped.
std::optional<SecretString> detail_text(const Json& object, std::string_view key) {
    const Json* value = member(&object, key);
    if (value != nullptr && (value->is_array() || value->is_object())) {
        if (!holds_content(*value)) return std::nullopt;
        json::Writer writer;
        writer.value(*value);
        return writer.take_secret();
    }
    auto text = scalar_string(value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

void add_detail(vault::Section& section, const Detail& detail, SecretString value) {
    section.add_field({.id = std::string(detail.key),
                       .label = std::string(detail.label),
                       .field_type = detail.kind,
                       .value = std::move(value),
                       .hidden = detail.hidden});
}

void add_details(vault::Section& section, const Json& object, std::span<const Detail> details) {
    for (const Detail& detail : details) {
        if (auto text = detail_text(object, detail.key))
            add_detail(section, detail, std::move(*text));
    }
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM", the month form the other importers write, when the two parts are a
// month number and a two- or four-digit year; none otherwise.
std::optional<SecretString> month_year(std::string_view month, std::string_view year) {
    if (!all_digits(month) || month.size() > 2 || !all_digits(year)) return std::nullopt;
    const int number = std::stoi(std::string(month));
    if (number < 1 || number > 12) return std::nullopt;
    if (year.size() != 2 && year.size() != 4) return std::nullopt;
    std::string text = year.size() == 2 ? "20" + std::string(year) : std::string(year);
    text += number < 10 ? "-0" : "-";
    text += std::to_string(number);
    return SecretString(text);
}

void add_card(vault::Section& section, const Json& card) {
    for (const Detail* detail : {&kCardName, &kCardBrand, &kCardNumber}) {
        if (auto text = detail_text(card, detail->key))
            add_detail(section, *detail, std::move(*text));
    }
    auto month = detail_text(card, kCardMonth.key);
    auto year = detail_text(card, kCardYear.key);
    auto expiry = month && year ? month_year(month->view(), year->view()) : std::nullopt;
    if (expiry) {
        section.add_field({.id = "expiry",
                           .label = "Expiry",
                           .field_type = MonthYear,
                           .value = std::move(*expiry),
                           .hidden = false});
    } else {
        // Kept as written when the parts make no month: nothing is guessed.
        if (month) add_detail(section, kCardMonth, std::move(*month));
        if (year) add_detail(section, kCardYear, std::move(*year));
    }
    if (auto code = detail_text(card, kCardCode.key))
        add_detail(section, kCardCode, std::move(*code));
}

// The details of a card, an identity or an SSH key in the "Details" section, after
// the login's fields when the item has both.
void add_kind_details(vault::VaultItem& item, const BitwardenItem& entry) {
    const auto section = [&item]() -> vault::Section& {
        if (item.sections.empty()) item.sections.push_back(login_section());
        return item.sections.front();
    };
    const auto start = item.sections.empty() ? 0 : item.sections.front().fields.size();
    if (entry.card.value.is_object()) add_card(section(), entry.card.value);
    if (entry.identity.value.is_object())
        add_details(section(), entry.identity.value, kIdentityDetails);
    if (entry.ssh_key.value.is_object())
        add_details(section(), entry.ssh_key.value, kSshKeyDetails);
    // A "Details" section made only for details that turned out empty is no content.
    if (!item.sections.empty() && !entry.login && item.sections.front().fields.size() == start) {
        item.sections.clear();
    }
}

// Custom field kinds of the export: 0 text, 1 hidden, 2 a tick box, 3 a link to
// another of the item's fields (which holds no value of its own).
constexpr std::uint64_t kLinkedField = 3;

// The custom fields, each under its own name; returns how many link fields had
// nothing to carry.
std::size_t add_custom_fields(vault::VaultItem& item, const Json& fields) {
    if (!fields.is_array()) return 0;
    vault::Section section = vault::Section::create("custom", "Custom Fields");
    std::size_t links = 0;
    std::size_t position = 0;
    for (const Json& field : fields) {
        const std::size_t i = position++;
        if (!field.is_object()) continue;
        const Json* type = member(&field, "type");
        const bool hidden =
            type != nullptr && type->is_number_unsigned() && type->get<std::uint64_t>() == 1;
        if (type != nullptr && type->is_number_unsigned() &&
            type->get<std::uint64_t>() == kLinkedField) {
            ++links;
            continue;
        }
        auto name = scalar_string(member(&field, "name"));
        auto value = scalar_string(member(&field, "value"));
        if (!name && !value) continue;
        section.add_field({.id = "custom_" + std::to_string(i),
                           .label = name ? std::string(name->view()) : std::string(),
                           .field_type = hidden ? Password : Text,
                           .value = value ? std::move(*value) : SecretString(),
                           .hidden = hidden});
    }
    if (!section.fields.empty()) item.sections.push_back(std::move(section));
    return links;
}

// Earlier passwords, newest first as the export lists them.
void add_password_history(vault::VaultItem& item, const Json& history) {
    if (!history.is_array()) return;
    vault::Section section = vault::Section::create("password-history", "Password History");
    std::size_t position = 0;
    for (const Json& entry : history) {
        const std::size_t i = position++;
        auto password =
            entry.is_object() ? scalar_string(member(&entry, "password")) : std::nullopt;
        if (!password || password->empty()) continue;
        section.add_field(vault::Field::password("previous-password-" + std::to_string(i),
                                                 "Previous Password " + std::to_string(i + 1),
                                                 password->view()));
    }
    if (!section.fields.empty()) item.sections.push_back(std::move(section));
}

// Folder ids in the vault, by the export's own id: the export's id itself when it is
// a UUID (as Bitwarden's are), so that importing the same export again finds the
// same folders; a fresh one otherwise. Folders and collections are apart, as their
// ids are.
class FolderIds {
public:
    common::Uuid of(std::string_view kind, const std::string& source_id) {
        auto [entry, added] = ids_.try_emplace(std::string(kind) + ":" + source_id);
        if (added) {
            auto parsed = common::Uuid::parse(source_id);
            entry->second = parsed && !taken_.contains(*parsed) ? *parsed : common::Uuid::new_v4();
            taken_.insert(entry->second);
        }
        return entry->second;
    }

private:
    std::unordered_map<std::string, common::Uuid> ids_;
    std::unordered_set<common::Uuid> taken_;
};

constexpr std::string_view kFolderKind = "folder";
constexpr std::string_view kCollectionKind = "collection";

std::optional<std::string> text_of(const Json* value) {
    auto text = scalar_string(value);
    if (!text || text->empty()) return std::nullopt;
    return std::string(text->view());
}

struct Placement {
    std::optional<common::Uuid> folder;
    std::size_t other_collections = 0;  // collections beyond the one the item is placed in
};

// An item has one folder: its own folder, else the first of its collections.
Placement placement_of(const BitwardenItem& entry, FolderIds& ids) {
    Placement placement;
    if (auto id = text_of(&entry.folder.value)) placement.folder = ids.of(kFolderKind, *id);
    if (!entry.collections.value.is_array()) return placement;
    for (const Json& collection : entry.collections.value) {
        auto id = text_of(&collection);
        if (!id) continue;
        if (!placement.folder) {
            placement.folder = ids.of(kCollectionKind, *id);
        } else {
            ++placement.other_collections;
        }
    }
    return placement;
}

bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// `Item 3 "Visa"`: the position and the name, so that a warning says which item.
std::string item_label(std::size_t position, std::string_view name) {
    return "Item " + std::to_string(position) + " \"" + std::string(name) + "\"";
}

struct Converted {
    vault::VaultItem item;
    std::vector<std::string> warnings;
};

Converted convert(const BitwardenItem& entry, std::size_t position, FolderIds& ids,
                  common::Timestamp now) {
    Converted out{.item = vault::VaultItem::create(kind_of(entry.type), entry.name, now),
                  .warnings = {}};
    vault::VaultItem& item = out.item;
    if (entry.notes) item.notes = *entry.notes;
    if (entry.login) {
        const BitwardenLogin& login = *entry.login;
        vault::Section section = login_section();
        if (login.username) section.add_field(username_field(*login.username));
        if (login.password) section.add_field(password_field(*login.password));
        if (login.uris) {
            // Every entry takes its position, so the ids say where each address stood.
            for (std::size_t i = 0; i < login.uris->size(); ++i) {
                const auto& uri = (*login.uris)[i].uri;
                if (uri) section.add_field(url_field("url_" + std::to_string(i), *uri));
            }
        }
        if (login.totp) section.add_field(totp_field(*login.totp, entry.name));
        item.sections.push_back(std::move(section));
    }
    add_kind_details(item, entry);
    const std::size_t links = add_custom_fields(item, entry.fields.value);
    add_password_history(item, entry.password_history.value);
    item.favorite = is_true(entry.favorite.value);
    const Placement placement = placement_of(entry, ids);
    item.folder_id = placement.folder;

    const std::string label = item_label(position, entry.name.view());
    const std::pair<const Loose*, std::string_view> details[] = {
        {&entry.card, "card"}, {&entry.identity, "identity"}, {&entry.ssh_key, "SSH key"}};
    for (const auto& [part, what] : details) {
        if (!part->value.is_object() && holds_content(part->value)) {
            out.warnings.push_back(label + ": its " + std::string(what) +
                                   " details are not in a form that can be read and were not "
                                   "imported");
        }
    }
    if (entry.login && entry.login->passkeys.present) {
        out.warnings.push_back(label + ": its passkeys were not imported");
    }
    if (links != 0) {
        out.warnings.push_back(
            label + ": " + std::to_string(links) +
            (links == 1 ? " linked custom field was" : " linked custom fields were") +
            " not imported (a linked field holds no value of its own)");
    }
    if (placement.other_collections != 0) {
        out.warnings.push_back(label + ": placed in one collection; " +
                               std::to_string(placement.other_collections) +
                               (placement.other_collections == 1 ? " other was" : " others were") +
                               " not kept, since an item has one folder");
    }
    return out;
}

// The export's folders or an organisation's collections, as folders of the vault at
// the top level, named as in the file ("Folder <n>" when blank). Entries without an
// id can hold no item and are passed over.
void read_folders(const Json& list, std::string_view kind, FolderIds& ids, ImportResult& result,
                  std::unordered_set<common::Uuid>& known, const common::Clock& clock) {
    if (!list.is_array()) return;
    for (const Json& folder : list) {
        // One past the limit is enough for the import commands to refuse the file.
        if (result.folders.size() > onepassword_pux::kMaxImportCollections) return;
        if (!folder.is_object()) continue;
        auto id = text_of(member(&folder, "id"));
        if (!id) continue;
        const common::Uuid uuid = ids.of(kind, *id);
        if (!known.insert(uuid).second) continue;
        auto name = scalar_string(member(&folder, "name"));
        std::string text = name ? std::string(name->view()) : std::string();
        if (vault::trim_white_space(text).empty()) {
            text = "Folder " + std::to_string(result.folders.size() + 1);
        }
        result.folders.push_back({.id = uuid,
                                  .name = std::move(text),
                                  .parent_id = std::nullopt,
                                  .created_at = clock.now()});
    }
}

struct Lists {
    Json folders;
    Json collections;
};

// The root object read by hand, so that each item is converted as soon as it is
// read: the file's items never sit in memory twice, and reading stops at the limit.
json::Status read_export(std::string_view content, ImportResult& result, Lists& lists,
                         FolderIds& ids, const common::Clock& clock) {
    json::TextReader r(content);
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != json::Kind::Object) {
        return std::unexpected(r.type_error(*kind, "struct BitwardenExport"));
    }
    if (auto begun = r.begin_object(); !begun) return begun;
    bool seen_items = false;
    std::string scratch;
    std::string_view key;
    for (bool first = true;; first = false) {
        auto more = r.next_member(first, key, scratch);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (key == "folders" || key == "collections") {
            Json& target = key == "folders" ? lists.folders : lists.collections;
            if (auto read = r.read_value(target); !read) return read;
            continue;
        }
        if (key != "items") {
            if (auto skipped = r.skip_value(); !skipped) return skipped;
            continue;
        }
        if (seen_items) return std::unexpected(r.error(json::duplicate_field_message("items")));
        seen_items = true;
        if (auto array = r.expect(json::Kind::Array, "a sequence"); !array) return array;
        if (auto begun = r.begin_array(); !begun) return begun;
        for (bool first_item = true;; first_item = false) {
            auto element = r.next_element(first_item);
            if (!element) return std::unexpected(std::move(element.error()));
            if (!*element) break;
            BitwardenItem entry;
            if (auto read = json::Codec<BitwardenItem>::read(r, entry); !read) return read;
            Converted converted = convert(entry, result.items.size() + 1, ids, clock.now());
            result.items.push_back(std::move(converted.item));
            for (std::string& warning : converted.warnings) {
                result.warnings.push_back(std::move(warning));
            }
            // The caller refuses the import whole; the rest need not be read.
            if (over_item_limit(result)) return {};
        }
    }
    if (!seen_items) return std::unexpected(r.error(json::missing_field_message("items")));
    return r.finish();
}

// An item whose folder the file does not list stays at the top level, and says so.
void place_items(ImportResult& result, const std::unordered_set<common::Uuid>& known) {
    for (std::size_t i = 0; i < result.items.size(); ++i) {
        vault::VaultItem& item = result.items[i];
        if (!item.folder_id || known.contains(*item.folder_id)) continue;
        item.folder_id.reset();
        result.warnings.push_back(item_label(i + 1, item.name.view()) +
                                  ": its folder is not in the file; it is placed in no folder");
    }
}

}  // namespace

ImportResult import_bitwarden_json(std::string_view content, const common::Clock& clock) {
    ImportResult result;
    Lists lists;
    FolderIds ids;
    if (auto read = read_export(content, result, lists, ids, clock); !read) {
        ImportResult failed;
        failed.errors.push_back("JSON parse error: " + read.error().to_string());
        return failed;
    }
    if (over_item_limit(result)) return result;
    std::unordered_set<common::Uuid> known;
    read_folders(lists.folders, kFolderKind, ids, result, known, clock);
    read_folders(lists.collections, kCollectionKind, ids, result, known, clock);
    place_items(result, known);
    return result;
}

}  // namespace corvane::core::import
