// Prepared statements and result rows over the vault connection, with the
// stored-value conventions built in: ids as lower-case UUID text, timestamps as
// RFC 3339 with "+00:00", flags as 0/1, absent values as NULL.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "storage/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::storage {

// The engine's current error on a connection as a StorageError::Database.
StorageError engine_error(sqlite3* connection);
StorageError engine_error(sqlite3* connection, int result_code);

// The current row of a stepping statement. Valid until the statement steps,
// resets or is destroyed. Reads are strict about storage classes: TEXT is only
// read as text, BLOB only as bytes, INTEGER only as a number; anything else is
// a column-type error (StorageError::Database).
class Row {
public:
    explicit Row(sqlite3_stmt* statement) noexcept : statement_(statement) {}

    int column_count() const noexcept;
    bool is_null(int index) const noexcept;

    std::expected<std::int64_t, StorageError> get_int64(int index) const;
    // INTEGER; any non-zero value is true.
    std::expected<bool, StorageError> get_flag(int index) const;
    std::expected<std::string, StorageError> get_text(int index) const;
    // The same text read in place: valid only until the row's statement steps,
    // resets or is destroyed. For decoders that parse the text at once.
    std::expected<std::string_view, StorageError> get_text_view(int index) const;
    std::expected<std::vector<std::uint8_t>, StorageError> get_blob(int index) const;

    // NULL gives nullopt; any other value is read as above.
    std::expected<std::optional<std::int64_t>, StorageError> get_optional_int64(int index) const;
    std::expected<std::optional<std::string>, StorageError> get_optional_text(int index) const;
    std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get_optional_blob(
        int index) const;

    // The error for a value that was read but does not convert (a bad UUID or
    // timestamp): names the column index, its declared type and the reason.
    StorageError conversion_error(int index, std::string_view reason) const;

    sqlite3_stmt* raw() const noexcept { return statement_; }

private:
    StorageError type_error(int index, std::string_view wanted) const;

    sqlite3_stmt* statement_;
};

// One prepared statement; finalized on destruction. Parameters count from 1.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    std::expected<void, StorageError> bind(int index, std::nullopt_t);
    std::expected<void, StorageError> bind(int index, std::nullptr_t) {
        return bind(index, std::nullopt);
    }
    std::expected<void, StorageError> bind(int index, bool value);
    template <std::integral I>
    requires(!std::same_as<I, bool>) std::expected<void, StorageError> bind(int index, I value) {
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
    std::expected<void, StorageError> bind(int index, std::string_view text);
    std::expected<void, StorageError> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    std::expected<void, StorageError> bind(int index, const char* text) {
        return bind(index, std::string_view(text));
    }
    // The engine reads the bytes in place, so they must outlive every step until the
    // statement is reset (which clears the bindings) or finalized; the runners here bind
    // from their callers' arguments and do one or the other before returning.
    std::expected<void, StorageError> bind(int index, std::span<const std::uint8_t> bytes);
    std::expected<void, StorageError> bind(int index, const std::vector<std::uint8_t>& bytes) {
        return bind(index, std::span<const std::uint8_t>(bytes));
    }
    std::expected<void, StorageError> bind(int index, const common::Uuid& id);
    std::expected<void, StorageError> bind(int index, const common::Timestamp& time);
    template <class T>
    std::expected<void, StorageError> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds the values to the parameters 1, 2, ... in order.
    template <class... Params>
    std::expected<void, StorageError> bind_all(const Params&... params) {
        int index = 0;
        std::expected<void, StorageError> result;
        ((result = result ? bind(++index, params) : result), ...);
        return result;
    }

    // true when a row is ready (read it with row()), false when done.
    std::expected<bool, StorageError> step();
    // Steps to the end, discarding any rows.
    std::expected<void, StorageError> run();
    // Makes the statement ready to run again; bindings are cleared.
    std::expected<void, StorageError> reset();

    Row row() const noexcept { return Row(statement_); }
    sqlite3_stmt* raw() const noexcept { return statement_; }

private:
    friend class Database;
    explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    std::expected<void, StorageError> bind_int64(int index, std::int64_t value);
    std::expected<void, StorageError> checked(int result_code);

    sqlite3_stmt* statement_ = nullptr;
};

// Runs a statement prepared once for many rows with fresh bindings, and makes it
// ready for the next row.
template <class... Params>
std::expected<void, StorageError> run_prepared(Statement& statement, const Params&... params) {
    if (auto bound = statement.bind_all(params...); !bound) return bound;
    auto ran = statement.run();
    if (auto reset = statement.reset(); ran && !reset) return reset;
    return ran;
}

// The first row of a statement prepared once for many rows, decoded, or nullopt;
// the statement is reset for the next use.
template <class Decode, class... Params>
auto query_prepared(Statement& statement, Decode&& decode, const Params&... params)
    -> std::expected<std::optional<typename std::invoke_result_t<Decode&, const Row&>::value_type>,
                     StorageError> {
    using T = typename std::invoke_result_t<Decode&, const Row&>::value_type;
    std::expected<std::optional<T>, StorageError> result;
    if (auto bound = statement.bind_all(params...); !bound) {
        result = std::unexpected(bound.error());
    } else if (auto stepped = statement.step(); !stepped) {
        result = std::unexpected(stepped.error());
    } else if (*stepped) {
        auto value = decode(statement.row());
        if (value) {
            result = std::optional<T>(std::move(*value));
        } else {
            result = std::unexpected(value.error());
        }
    } else {
        result = std::optional<T>();
    }
    if (auto reset = statement.reset(); result && !reset) return std::unexpected(reset.error());
    return result;
}

}  // namespace corvane::storage
