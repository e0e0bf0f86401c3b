// The small readers every part of the 1PUX import shares: scalar texts, the
// stable identifiers, dates, and the typed custom fields of a section.
#include <array>
#include <limits>
#include <utility>

#include "common/json/json.hpp"
#include "core/import/onepassword_pux.hpp"
#include "crypto/hash.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::core::import::onepassword_pux {
namespace {

using common::SecretString;
using vault::FieldType;

// Part of every stable id's hash input: changing it would change every id that
// earlier imports recorded, and the next import would duplicate the whole vault.
constexpr std::string_view kStableIdPrefix = "corvane:1password-pux:v1";

// Matches the kinds for which scalar_string gives a text, so callers that have tested this may
// dereference its result without a check.
bool is_scalar(const Json& value) {
    return value.is_string() || value.is_number() || value.is_boolean();
}

// The key that names a value's kind, in the order they are tried.
struct ValueKey {
    std::string_view key;
    FieldType kind;
    bool hidden;
};
// The order matters only for an object with several of these keys: the first one that yields a
// text decides the kind and the hiding.
constexpr std::array<ValueKey, 15> kValueKeys = {{
    {"concealed", FieldType::Password, true},
    {"password", FieldType::Password, true},
    {"totp", FieldType::Totp, true},
    {"url", FieldType::Url, false},
    {"email", FieldType::Email, false},
    {"phone", FieldType::Phone, false},
    {"string", FieldType::Text, false},
    {"menu", FieldType::Text, false},
    {"gender", FieldType::Text, false},
    {"reference", FieldType::Text, false},
    {"cardNumber", FieldType::Password, true},
    {"creditCardNumber", FieldType::Password, true},
    {"creditCardType", FieldType::Text, false},
    {"oneTimePassword", FieldType::Totp, true},
    {"note", FieldType::Note, false},
}};
// Tried when a value key holds an object: an `email` object with an `email_address` member gives
// that member's text as an Email field.
constexpr std::array<std::string_view, 4> kInnerValueKeys = {"value", "email_address", "number",
                                                             "url"};
constexpr std::array<std::string_view, 8> kAddressParts = {
    "street", "address1", "address2", "city", "state", "zip", "postalCode", "country"};

struct TypedValue {
    SecretString text;
    FieldType kind = FieldType::Text;
    bool hidden = false;
};

// Joins the non-blank parts with line breaks in the order of kAddressParts, so street "1 Main St",
// a blank city and country "us" give two lines. Null and arrays give an empty text, for which
// append_custom_fields adds no field; an object with no usable part is kept as JSON.
SecretString address_text(const Json* address) {
    if (address == nullptr || address->is_null() || address->is_array()) return {};
    if (!address->is_object()) return scalar_string(address).value_or(SecretString());
    SecretString joined;
    bool any = false;
    for (const std::string_view part : kAddressParts) {
        auto text = scalar_string(member(address, part));
        if (!text || vault::trim_white_space(text->view()).empty()) continue;
        if (any) joined.push_back('\n');
        joined.append(text->view());
        any = true;
    }
    return any ? joined : compact_json(*address);
}

// A value object whose one key says what it holds.
TypedValue typed_value(const Json& value) {
    for (const ValueKey& entry : kValueKeys) {
        const Json* held = member(&value, entry.key);
        if (held == nullptr) continue;
        if (is_scalar(*held)) return {*scalar_string(held), entry.kind, entry.hidden};
        // A null or an array under a known key is passed over, and so is an object without a
        // usable inner member; the search then goes on with the next key.
        if (!held->is_object()) continue;
        for (const std::string_view inner : kInnerValueKeys) {
            if (auto text = scalar_string(member(held, inner)))
                return {std::move(*text), entry.kind, entry.hidden};
        }
    }
    // Dates come after the table because they need rendering. A null date yields nothing, so
    // `monthYear` and `address` still get their turn.
    if (auto date = render_date_value(member(&value, "date"), false))
        return {std::move(*date), FieldType::Date, false};
    if (auto month = render_date_value(member(&value, "monthYear"), true))
        return {std::move(*month), FieldType::MonthYear, false};
    if (const Json* address = member(&value, "address"))
        return {address_text(address), FieldType::Address, false};
    return {compact_json(value), FieldType::Note, false};
}

// The first of the four keys with a scalar value settles the label. A null title lets `name` be
// tried, but a blank one ends the search, and the field at index 2 then becomes "Field 3".
std::string field_label(const Json& field, std::size_t index) {
    for (const std::string_view key : {"title", "name", "label", "id"}) {
        const Json* candidate = member(&field, key);
        if (candidate == nullptr || !is_scalar(*candidate)) continue;
        auto text = scalar_string(candidate);
        if (vault::trim_white_space(text->view()).empty()) break;
        return std::string(text->view());
    }
    return "Field " + std::to_string(index + 1);
}

}  // namespace

SecretString compact_json(const Json& value) {
    common::json::Writer writer;
    writer.value(value);
    return writer.take_secret();
}

// Accepts a null pointer, so lookups can be chained without checks between them. The result points
// into the tree and is valid only while that tree lives unchanged.
const Json* member(const Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    const auto& object = value->get_ref<const Json::object_t&>();
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

std::optional<SecretString> scalar_string(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return SecretString(value->get_ref<const Json::string_t&>());
    if (value->is_boolean()) return SecretString(value->get<bool>() ? "true" : "false");
    if (value->is_number()) return compact_json(*value);
    return std::nullopt;
}

std::optional<SecretString> first_scalar(const Json* object,
                                         std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        // An empty string counts as a text, so it ends the search and the later keys are not
        // tried.
        if (auto text = scalar_string(member(object, key))) return text;
    }
    return std::nullopt;
}

SecretString source_identifier(std::string_view kind, const std::optional<SecretString>& source_id,
                               std::span<const std::string_view> parts) {
    if (source_id) {
        const std::string_view trimmed = vault::trim_white_space(source_id->view());
        if (!trimmed.empty()) return SecretString(trimmed);
    }
    SecretString identifier(kind);
    for (const std::string_view part : parts) {
        // The zero byte keeps the borders between parts: without it, "ab" with "c" and "a" with
        // "bc" would give the same identifier.
        identifier.push_back('\0');
        identifier.append(part);
    }
    return identifier;
}

common::Uuid stable_source_uuid(std::string_view kind, std::string_view identifier) {
    static constexpr std::uint8_t kZero[1] = {0};
    crypto::Sha256 hash;
    hash.update(crypto::as_bytes(kStableIdPrefix));
    hash.update(kZero);
    hash.update(crypto::as_bytes(kind));
    hash.update(kZero);
    hash.update(crypto::as_bytes(identifier));
    const auto digest = hash.finish();
    common::Uuid id;
    // The id takes the first 16 bytes of the digest, and six of their bits are then overwritten
    // below: 0xAB in byte 6 becomes 0x8B, and 0xFF in byte 8 becomes 0xBF.
    std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
    id.bytes[6] = static_cast<std::uint8_t>(0x80 | (digest[6] & 0x0F));  // version 8
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | (digest[8] & 0x3F));  // RFC 4122 variant
    return id;
}

void add_field(vault::Section& section, std::string id, std::string label, SecretString value,
               FieldType kind, bool hidden) {
    section.add_field(vault::Field{.id = std::move(id),
                                   .label = std::move(label),
                                   .field_type = kind,
                                   .value = std::move(value),
                                   .hidden = hidden});
}

void append_custom_fields(const Json& fields, vault::Section& section,
                          std::uint64_t section_index) {
    if (!fields.is_array()) return;
    const std::string id_prefix = "custom-" + std::to_string(section_index) + "-";
    std::size_t index = 0;
    for (const Json& field : fields) {
        // The position advances for skipped fields too, so an id stays tied to the place in the
        // array: in section 2, a value after two empty fields gets "custom-2-2".
        const std::size_t i = index++;
        if (!field.is_object() || field.empty()) continue;
        const Json* value = member(&field, "value");
        if (value == nullptr || value->is_null()) continue;
        TypedValue typed;
        if (value->is_array()) {
            typed = {compact_json(*value), FieldType::Note, false};
        } else if (value->is_object()) {
            typed = typed_value(*value);
        } else {
            // Null, arrays and objects are handled above, so the value is a scalar and the
            // dereference holds.
            typed = {*scalar_string(value), FieldType::Text, false};
        }
        if (typed.text.empty()) continue;
        add_field(section, id_prefix + std::to_string(i), field_label(field, i),
                  std::move(typed.text), typed.kind, typed.hidden);
    }
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        pos = 1;
    }
    if (pos == text.size()) return std::nullopt;
    // The magnitude is gathered as unsigned, so that the most negative value fits.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude cannot overflow. At 922337203685477580 a
        // further 7 is accepted for a positive number while 8 is refused; after a minus sign 8 is
        // accepted too.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 does not fit a signed 64-bit integer as a positive number, so the lowest value is given
    // directly and not by negation.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

std::optional<common::Timestamp> epoch_seconds_or_millis(std::int64_t value) {
    // Negating in unsigned arithmetic gives the right magnitude for the lowest value too, where
    // signed negation would overflow.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // 1,700,000,000 stays as it is, and 1,700,000,000,000 becomes the same 1,700,000,000 seconds.
    const std::int64_t seconds = magnitude < 100'000'000'000 ? value : value / 1000;
    if (seconds < common::kFirstRfc3339Second || seconds > common::kLastRfc3339Second)
        return std::nullopt;
    return common::Timestamp{.seconds = seconds, .nanos = 0};
}

std::optional<SecretString> render_date_value(const Json* value, bool month_year) {
    auto text = scalar_string(value);
    if (!text) return std::nullopt;
    SecretString digits;
    for (const char c : text->view()) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const std::string_view d = digits.view();
    if (month_year && d.size() >= 6) {
        SecretString out(d.substr(0, 4));
        out.push_back('-');
        out.append(d.substr(4, 2));
        return out;
    }
    // Eight digits are taken as a calendar date before they are tried as a count: the number
    // 20240315 gives "2024-03-15", not a day in 1970. Separators are already gone, so the text
    // "2024-03-15" comes back in the same form.
    if (!month_year && d.size() == 8) {
        SecretString out(d.substr(0, 4));
        out.push_back('-');
        out.append(d.substr(4, 2));
        out.push_back('-');
        out.append(d.substr(6, 2));
        return out;
    }
    // Parses the original text instead of the gathered digits, so a sign counts, and a text with
    // other characters, such as "n/a", is returned as it stands.
    const auto number = parse_decimal_integer(text->view());
    if (!number) return text;
    const auto instant = epoch_seconds_or_millis(*number);
    if (!instant) return text;
    // The years 0000 to 9999 always give four year digits.
    const std::string formatted = common::format_rfc3339_z(*instant);
    // For a full date, 1,700,000,000 is formatted as 2023-11-14T22:13:20Z and the first 10
    // characters, "2023-11-14", are kept.
    return SecretString(std::string_view(formatted).substr(0, month_year ? 7 : 10));
}

}  // namespace corvane::core::import::onepassword_pux
