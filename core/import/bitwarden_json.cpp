#include "core/import/bitwarden_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "core/import/login_item.hpp"

namespace corvane::core::import {
namespace {

namespace json = common::json;
using common::SecretString;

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
        json::SecretValue value;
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
    LeftOut card;
    LeftOut identity;
    LeftOut ssh_key;
    LeftOut fields;
    LeftOut password_history;
    LeftOut folder;
    LeftOut collections;
    LeftOut favorite;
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
        json::optional<LeftOutCodec>("card", &BitwardenItem::card),
        json::optional<LeftOutCodec>("identity", &BitwardenItem::identity),
        json::optional<LeftOutCodec>("sshKey", &BitwardenItem::ssh_key),
        json::optional<LeftOutCodec>("fields", &BitwardenItem::fields),
        json::optional<LeftOutCodec>("passwordHistory", &BitwardenItem::password_history),
        json::optional<LeftOutCodec>("folderId", &BitwardenItem::folder),
        json::optional<LeftOutCodec>("collectionIds", &BitwardenItem::collections),
        json::optional<LeftOutCodec>("favorite", &BitwardenItem::favorite));
}

vault::ItemType kind_of(std::uint32_t type) {
    switch (type) {
        case 2:
            return vault::ItemType::SecureNote;
        case 3:
            return vault::ItemType::CreditCard;
        case 4:
            return vault::ItemType::Identity;
        default:
            return vault::ItemType::Login;
    }
}

// What no imported item holds, counted over the whole file.
struct Unplaced {
    std::uint64_t in_folders = 0;
    std::uint64_t favourites = 0;
};

vault::VaultItem convert(const BitwardenItem& entry) {
    vault::VaultItem item = vault::VaultItem::create(kind_of(entry.type), entry.name);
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
    return item;
}

// "Item <n>: not imported: card details, custom fields", or none.
std::optional<std::string> left_out(const BitwardenItem& entry, std::size_t position) {
    const std::pair<bool, std::string_view> parts[] = {
        {entry.card.present, "card details"},
        {entry.identity.present, "identity details"},
        {entry.ssh_key.present, "SSH key"},
        {entry.fields.present, "custom fields"},
        {entry.password_history.present, "password history"},
        {entry.login && entry.login->passkeys.present, "passkeys"},
    };
    std::string text;
    for (const auto& [present, what] : parts) {
        if (!present) continue;
        text += text.empty() ? "Item " + std::to_string(position) + ": not imported: " : ", ";
        text += what;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::string count_of_items(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + (count == 1 ? " item " : " items ") +
           std::string(count == 1 ? one : many);
}

// The root object read by hand, so that each item is converted as soon as it is
// read: the file's items never sit in memory twice, and reading stops at the limit.
json::Status read_export(std::string_view content, ImportResult& result, Unplaced& unplaced) {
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
            result.items.push_back(convert(entry));
            if (auto warning = left_out(entry, result.items.size())) {
                result.warnings.push_back(std::move(*warning));
            }
            if (entry.folder.present || entry.collections.present) ++unplaced.in_folders;
            if (entry.favorite.present) ++unplaced.favourites;
            // The caller refuses the import whole; the rest need not be read.
            if (over_item_limit(result)) return {};
        }
    }
    if (!seen_items) return std::unexpected(r.error(json::missing_field_message("items")));
    return r.finish();
}

}  // namespace

ImportResult import_bitwarden_json(std::string_view content) {
    ImportResult result;
    Unplaced unplaced;
    if (auto read = read_export(content, result, unplaced); !read) {
        ImportResult failed;
        failed.errors.push_back("JSON parse error: " + read.error().to_string());
        return failed;
    }
    if (unplaced.in_folders != 0) {
        result.warnings.push_back("Folders were not imported: " +
                                  count_of_items(unplaced.in_folders, "is placed in no folder",
                                                 "are placed in no folder"));
    }
    if (unplaced.favourites != 0) {
        result.warnings.push_back("Favourite marks were not imported: " +
                                  count_of_items(unplaced.favourites, "was marked as a favourite",
                                                 "were marked as favourites"));
    }
    return result;
}

}  // namespace corvane::core::import
