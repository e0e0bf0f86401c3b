/*
 * Turns the rows of a CSV into login items through columns the user picked, and moves that choice
 * to and from JSON. Column names are resolved to positions once, against the header; each row is
 * then checked, has its values picked by role, and ends as an item, a skip or an error. In JSON
 * the choice may be an object or a positional array, and both end in the same record codec.
 */
#include "core/import/generic_csv.hpp"

#include <algorithm>
#include <array>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "core/import/csv_import.hpp"

namespace corvane::core::import {

constexpr auto json_record(std::type_identity<CsvFieldMapping>) {
    namespace j = common::json;
    return j::record<CsvFieldMapping>("CsvFieldMapping", j::omitted("name", &CsvFieldMapping::name),
                                      j::omitted("username", &CsvFieldMapping::username),
                                      j::omitted("password", &CsvFieldMapping::password),
                                      j::omitted("url", &CsvFieldMapping::url),
                                      j::omitted("notes", &CsvFieldMapping::notes),
                                      j::omitted("totp", &CsvFieldMapping::totp));
}

namespace {

using MappingRecord = common::json::RecordCodec<CsvFieldMapping>;
// Must equal the number of fields listed in json_record above, or positional arrays of the right
// length would be refused.
constexpr std::size_t kMappingFields = 6;

// The positional form must give every field, as a null when it is unmapped.
template <class V>
common::json::Status read_mapping_value(const V& v, CsvFieldMapping& out) {
    // An array of five values stops here; an object passes on, however few keys it has.
    if (v.is_array() && v.size() != kMappingFields) {
        return std::unexpected(common::json::Error{
            common::json::record_length_message(v.size(), "CsvFieldMapping", kMappingFields)});
    }
    return MappingRecord::read(v, out);
}

}  // namespace

ImportResult import_generic_csv(std::string_view content, const CsvFieldMapping& mapping,
                                const common::Clock& clock) {
    ImportResult result;
    CsvReader reader(content);
    const std::optional<CsvHeader> header = read_csv_header(reader);
    // Content without any header row gives an empty result and no error.
    if (!header) return result;
    if (!header->names) {
        result.errors.push_back("Header error: " + header->names.error());
        return result;
    }
    const std::vector<std::string>& names = *header->names;
    // Names are compared exactly, case included. With the headers "Login,Pass,Login", the key
    // "Login" gives 0 and "login" gives none.
    const auto column_of =
        [&](const std::optional<std::string>& key) -> std::optional<std::size_t> {
        if (!key) return std::nullopt;
        const auto found = std::find(names.begin(), names.end(), *key);
        if (found == names.end()) return std::nullopt;
        return static_cast<std::size_t>(found - names.begin());
    };
    // Indexed by CsvRole, as the values of each row are, so one loop can fill them; an unmapped
    // role stays empty.
    std::array<std::optional<std::size_t>, kCsvRoles> columns{};
    columns[static_cast<std::size_t>(CsvRole::Name)] = column_of(mapping.name);
    columns[static_cast<std::size_t>(CsvRole::Username)] = column_of(mapping.username);
    columns[static_cast<std::size_t>(CsvRole::Password)] = column_of(mapping.password);
    columns[static_cast<std::size_t>(CsvRole::Url)] = column_of(mapping.url);
    columns[static_cast<std::size_t>(CsvRole::Notes)] = column_of(mapping.notes);
    columns[static_cast<std::size_t>(CsvRole::Totp)] = column_of(mapping.totp);
    UnusedColumns unused(header->size, &names);
    for (const auto& column : columns) {
        if (column) unused.mark_read(*column);
    }

    CsvRecord row;
    for (;;) {
        // Three outcomes: false ends the file, an error is recorded and reading goes on, and true
        // still has to pass the check against the header's size before any column is picked from
        // the row.
        auto read = reader.next(row);
        if (read && !*read) break;
        if (auto fault =
                read ? check_row(row, header->size) : std::unexpected(std::move(read.error()));
            !fault) {
            // On false the result already holds only the stop message, so it is returned at once,
            // without column warnings.
            if (!add_record_error(result, "Parse error: " + fault.error())) return result;
            continue;
        }
        CsvValues values{};
        for (std::size_t role = 0; role < kCsvRoles; ++role) {
            if (columns[role]) values[role] = row[*columns[role]];
        }
        if (!has_credential(values)) {
            ++result.skipped;
            continue;
        }
        result.items.push_back(csv_login_item(values, false, clock.now()));
        // Reached by imported rows only: failed and skipped rows do not count towards the column
        // warnings.
        unused.count(row);
        // Stops at 100,001 items, not 100,000: the one extra item is how parse_import tells that
        // the limit was passed.
        if (over_item_limit(result)) break;
    }
    unused.add_warnings(result);
    return result;
}

}  // namespace corvane::core::import

namespace corvane::common::json {

using corvane::core::import::CsvFieldMapping;

Status Codec<CsvFieldMapping>::read(TextReader& r, CsvFieldMapping& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Only an array is read whole first, because its length must be known before its fields are
    // taken; everything else goes straight from the text to the record codec.
    if (*kind != Kind::Array) return corvane::core::import::MappingRecord::read(r, out);
    Value array;
    if (auto read = r.read_value(array); !read) return read;
    if (auto mapped = corvane::core::import::read_mapping_value(array, out); !mapped) {
        return std::unexpected(r.error(std::move(mapped.error().message)));
    }
    return {};
}

Status Codec<CsvFieldMapping>::read(const Value& v, CsvFieldMapping& out) {
    return corvane::core::import::read_mapping_value(v, out);
}

Status Codec<CsvFieldMapping>::read(const SecretValue& v, CsvFieldMapping& out) {
    return corvane::core::import::read_mapping_value(v, out);
}

void Codec<CsvFieldMapping>::write(Writer& w, const CsvFieldMapping& value) {
    corvane::core::import::MappingRecord::write(w, value);
}

}  // namespace corvane::common::json
