// The 1Password export archive (.1pux): a ZIP archive whose "export.data" holds
// the accounts, vaults and items as JSON. Reading it gives one folder per account,
// one sub-folder per vault and one vault item per exported item, each with an id
// derived from the archive's own identifiers, so that a second import of the same
// archive meets the same ids. Pure functions over bytes in memory: no file, no
// database. The parsed JSON holds every password of the export, so it lives in
// the wiping tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/import/import_result.hpp"
#include "vault/item.hpp"
#include "vault/section.hpp"

namespace corvane::core::import::onepassword_pux {

using Json = common::json::SecretValue;

// Limits of the archive. Only "export.attributes" and "export.data" are ever
// decompressed, each into a buffer of at most its limit plus one byte, so a
// deceptive archive makes the reader hold at most about 65 MiB of expanded data.
inline constexpr std::size_t kMaxArchiveBytes = 536'870'912;  // 512 MiB, itself allowed
inline constexpr std::uint64_t kMaxEntries = 200'000;
inline constexpr std::uint64_t kMaxExportDataBytes = 67'108'864;       // 64 MiB
inline constexpr std::uint64_t kMaxExportAttributesBytes = 1'048'576;  // 1 MiB
// An entry that expands to more than this many times its compressed size, once
// past kRatioCheckFloor bytes, is a ZIP bomb: deflate of real JSON stays far
// below it, while a bomb reaches a thousand and other methods far more.
inline constexpr std::uint64_t kMaxExpansionRatio = 500;
inline constexpr std::uint64_t kRatioCheckFloor = 1'048'576;
// The most folders (accounts and vaults) one import may bring. The walk keeps at
// most one more, which the import commands then refuse.
inline constexpr std::size_t kMaxImportCollections = 200'000;
// Raw details kept for an item of an unknown category, as pretty JSON text.
inline constexpr std::size_t kMaxRawDetailsBytes = 524'288;  // 512 KiB
// The section index of the custom fields of details (the `fields` array), above
// any position in the `sections` array.
inline constexpr std::uint64_t kCustomFieldsSectionIndex = 10'000;

// The folders and items of the archive, with a text for each account, vault and
// item that could not be used. Never fails as a whole: a refused archive gives a
// result whose only content is the one refusal text in `errors`. Folders, and items
// whose archive gives no time, are made at the times `clock` reads.
[[nodiscard]] ImportResult import_1password_pux(std::span<const std::uint8_t> archive,
                                                const common::Clock& clock);

// ---- Archive reading

// What the archive checks leave: the parsed "export.data", whose root is an
// object holding an `accounts` array, and the number of binary files under
// "files/" (never read).
struct ExportData {
    Json root;
    std::uint64_t binary_files = 0;
};

// Every check of the archive in order, the first failure giving its one text.
std::expected<ExportData, std::string> read_export_data(std::span<const std::uint8_t> archive);

// ---- Item conversion

// One converted item: the vault item, none when the item is in the 1Password
// trash (counted as skipped), or the text of why it cannot be used.
using ItemConversion = std::expected<std::optional<vault::VaultItem>, std::string>;

// `vault_identifier` is the vault's source identifier, `index` the item's 0-based
// position in its vault's `items` array; both go into the item's stable id. Times
// the item does not give are `now`.
ItemConversion convert_item(const Json& item, const common::Uuid& vault_folder_id,
                            std::string_view vault_identifier, std::size_t index,
                            common::Timestamp now);

// An object gives a copy of itself; a string that parses as a JSON object gives
// that object; anything else gives none.
std::optional<Json> value_object(const Json* value);
// Seconds or milliseconds since 1970 (a JSON integer or a text of digits), or an
// RFC 3339 text; none for anything else and for instants outside the years 0000
// to 9999 (no item time can lie there).
std::optional<common::Timestamp> timestamp(const Json* value);
// Tags from strings, arrays (nested too) and objects with a `name` or `title`.
void collect_tags(const Json& value, std::vector<std::string>& tags);
// Keeps the first of each text, in order.
void deduplicate_strings(std::vector<std::string>& texts);
// Keeps the first field of each (label, kind, value) across all sections, in order.
void deduplicate_fields(std::vector<vault::Section>& sections);

// ---- Values, identifiers and custom fields

// A value written back as compact JSON text, kept whole where no field fits it.
common::SecretString compact_json(const Json& value);
// The member `key` of an object; none when the value is not an object or lacks it.
const Json* member(const Json* value, std::string_view key);

// The text of a string, number (as the JSON writer prints it) or boolean; none
// for null, arrays, objects and missing values.
std::optional<common::SecretString> scalar_string(const Json* value);
// The scalar text of the first of the keys that yields one ("a, else b").
std::optional<common::SecretString> first_scalar(const Json* object,
                                                 std::initializer_list<std::string_view> keys);

// The source identifier of an account, vault or item: its own trimmed source id
// when it has a non-blank one, else the kind word and the parts, each after one
// zero byte. It may hold an item name, so it wipes itself.
common::SecretString source_identifier(std::string_view kind,
                                       const std::optional<common::SecretString>& source_id,
                                       std::span<const std::string_view> parts);

// A version-8 UUID from SHA-256 over "corvane:1password-pux:v1", the kind word and
// the identifier (zero bytes between). Stored import maps depend on these bytes:
// the prefix and the layout must never change.
common::Uuid stable_source_uuid(std::string_view kind, std::string_view identifier);

// Appends one field, whatever it is given.
void add_field(vault::Section& section, std::string id, std::string label,
               common::SecretString value, vault::FieldType kind, bool hidden);

// The typed fields of an array of 1Password field objects, appended in order
// with the ids "custom-<section index>-<position>".
void append_custom_fields(const Json& fields, vault::Section& section, std::uint64_t section_index);

// A whole decimal number with an optional sign and nothing else, if it fits 64 bits.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);
// A count since 1970 as an instant: seconds below an absolute value of
// 100,000,000,000, else milliseconds (truncated to the second); none outside the
// years 0000 to 9999.
std::optional<common::Timestamp> epoch_seconds_or_millis(std::int64_t value);

// A full date as YYYY-MM-DD or a month as YYYY-MM, from digits or from seconds or
// milliseconds since 1970; other texts come back unchanged.
std::optional<common::SecretString> render_date_value(const Json* value, bool month_year);

}  // namespace corvane::core::import::onepassword_pux
