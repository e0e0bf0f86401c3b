// Any other credential CSV, read through the columns the user chose for each login
// field, and the JSON form of that choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/declare.hpp"
#include "common/time.hpp"
#include "core/import/import_result.hpp"

namespace corvane::core::import {

// The column name (a header text) read for each field; none leaves it unmapped.
struct CsvFieldMapping {
    std::optional<std::string> name{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};
    std::optional<std::string> url{};
    std::optional<std::string> notes{};
    std::optional<std::string> totp{};

    bool operator==(const CsvFieldMapping&) const = default;
};

// Never fails as a whole. An unreadable header row gives only the error
// "Header error: {}"; each unreadable row is an entry of `errors`. A mapped name that
// no header has leaves its field unmapped (the first equal header wins), and the
// mapping is not checked otherwise: the import command does that. A row is kept when
// it has a username, password or TOTP text; only non-empty values become fields.
// Items are made at the times `clock` reads.
[[nodiscard]] ImportResult import_generic_csv(std::string_view content,
                                              const CsvFieldMapping& mapping,
                                              const common::Clock& clock);

}  // namespace corvane::core::import

// JSON: an object with the optional keys "name", "username", "password", "url",
// "notes" and "totp", each a string or null (unknown keys ignored, a repeated key
// refused), or an array of exactly six such values in that order.
template <>
struct corvane::common::json::Codec<corvane::core::import::CsvFieldMapping> {
    static Status read(TextReader& r, corvane::core::import::CsvFieldMapping& out);
    static Status read(const Value& v, corvane::core::import::CsvFieldMapping& out);
    static Status read(const SecretValue& v, corvane::core::import::CsvFieldMapping& out);
    static void write(Writer& w, const corvane::core::import::CsvFieldMapping& value);
};
