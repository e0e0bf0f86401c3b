/*
 * Wraps the SQLite C interface so that failures come back as StorageError values. A Statement is
 * bound, stepped and reset; between steps, row() gives a Row that reads the current result through
 * the same sqlite3_stmt pointer. Only Statement finalizes that pointer, so a Row must not outlive
 * it. The value getters check a column's storage class before fetching it, because SQLite would
 * otherwise convert silently.
 */
#include "storage/statement.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstring>

#include "common/large_buffer.hpp"

namespace corvane::storage {
namespace {

// The engine reads a null pointer as NULL even with a length of 0, so empty
// text and empty blobs are bound from a real (if unused) byte.
constexpr char kEmpty[1] = {0};

// Used for error texts only; the default branch covers SQLITE_NULL, the one storage class without
// a case.
std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

// The extended code tells apart failures that share a primary code, such as the different kinds of
// constraint violation.
StorageError engine_error(sqlite3* connection) {
    return engine_error(connection,
                        connection ? sqlite3_extended_errcode(connection) : SQLITE_ERROR);
}

// sqlite3_errmsg describes the latest call on the connection, so build the error before making
// another call there, or the text may not belong to result_code.
StorageError engine_error(sqlite3* connection, int result_code) {
    const char* text = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(result_code);
    return StorageError::database(text ? text : sqlite3_errstr(result_code), result_code);
}

// Row.

int Row::column_count() const noexcept { return sqlite3_column_count(statement_); }

// Does no range check, and SQLite leaves the result undefined for a bad index. Callers test the
// index first, as the optional getters below do.
bool Row::is_null(int index) const noexcept {
    return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

// Serves both ways a getter can refuse. The range test has to come first, since asking for the
// type of a column that does not exist is undefined. Text in column 2, named revision, gives
// "Invalid column type TEXT at index: 2, name: revision (expected INTEGER)".
StorageError Row::type_error(int index, std::string_view wanted) const {
    if (index < 0 || index >= column_count()) {
        return StorageError::database("Invalid column index: " + std::to_string(index));
    }
    const char* name = sqlite3_column_name(statement_, index);
    return StorageError::database(
        "Invalid column type " +
        std::string(storage_class_name(sqlite3_column_type(statement_, index))) +
        " at index: " + std::to_string(index) + ", name: " + (name ? name : "") + " (expected " +
        std::string(wanted) + ")");
}

StorageError Row::conversion_error(int index, std::string_view reason) const {
    // Null for a column computed by an expression, such as count(*); the message then names an
    // empty type.
    const char* declared = sqlite3_column_decltype(statement_, index);
    return StorageError::database(
        "Conversion error from type " + std::string(declared ? declared : "") +
        " at index: " + std::to_string(index) + ", " + std::string(reason));
}

std::expected<std::int64_t, StorageError> Row::get_int64(int index) const {
    // Without the type test, sqlite3_column_int64 would turn NULL or the text "abc" into 0, and
    // damaged data would pass for a real number. The index tests stand before it so that || stops
    // there on a bad index.
    if (index < 0 || index >= column_count() ||
        sqlite3_column_type(statement_, index) != SQLITE_INTEGER) {
        return std::unexpected(type_error(index, "INTEGER"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

std::expected<bool, StorageError> Row::get_flag(int index) const {
    auto value = get_int64(index);
    if (!value) return std::unexpected(value.error());
    return *value != 0;
}

std::expected<std::string_view, StorageError> Row::get_text_view(int index) const {
    if (index < 0 || index >= column_count() ||
        sqlite3_column_type(statement_, index) != SQLITE_TEXT) {
        return std::unexpected(type_error(index, "TEXT"));
    }
    // The text pointer before its length: asking for the text may convert the
    // value, which would change the byte count.
    const auto* text = sqlite3_column_text(statement_, index);
    const int size = sqlite3_column_bytes(statement_, index);
    if (text == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Copies the text, so the result stays valid after the statement steps on.
std::expected<std::string, StorageError> Row::get_text(int index) const {
    auto text = get_text_view(index);
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

std::expected<std::vector<std::uint8_t>, StorageError> Row::get_blob(int index) const {
    if (index < 0 || index >= column_count() ||
        sqlite3_column_type(statement_, index) != SQLITE_BLOB) {
        return std::unexpected(type_error(index, "BLOB"));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    // SQLite returns a null pointer for a blob of length zero. It reads as an empty vector here,
    // while a NULL column has already failed the type test above.
    if (bytes == nullptr) return std::vector<std::uint8_t>();
    std::vector<std::uint8_t> blob = common::byte_buffer(static_cast<std::size_t>(size));
    if (size > 0) std::memcpy(blob.data(), bytes, blob.size());
    return blob;
}

std::expected<std::optional<std::int64_t>, StorageError> Row::get_optional_int64(int index) const {
    // A bad index skips this test and goes on to get_int64, which reports it as an error; it must
    // not look like an absent value. The other optional getters do the same.
    if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
    auto value = get_int64(index);
    if (!value) return std::unexpected(value.error());
    return *value;
}

std::expected<std::optional<std::string>, StorageError> Row::get_optional_text(int index) const {
    if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
    auto value = get_text(index);
    if (!value) return std::unexpected(value.error());
    return std::move(*value);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> Row::get_optional_blob(
    int index) const {
    if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
    auto value = get_blob(index);
    if (!value) return std::unexpected(value.error());
    return std::move(*value);
}

// Statement.

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test, self-assignment would finalize the statement and keep the dead pointer.
    // The exchange below leaves the source null, so only one object ever finalizes it.
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

// sqlite3_finalize ignores a null pointer, so default-constructed and moved-from statements need
// no check.
Statement::~Statement() { sqlite3_finalize(statement_); }

std::expected<void, StorageError> Statement::checked(int result_code) {
    if (result_code == SQLITE_OK) return {};
    return std::unexpected(engine_error(sqlite3_db_handle(statement_), result_code));
}

std::expected<void, StorageError> Statement::bind(int index, std::nullopt_t) {
    return checked(sqlite3_bind_null(statement_, index));
}

std::expected<void, StorageError> Statement::bind(int index, bool value) {
    return checked(sqlite3_bind_int64(statement_, index, value ? 1 : 0));
}

std::expected<void, StorageError> Statement::bind_int64(int index, std::int64_t value) {
    return checked(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, StorageError> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes the engine copy the text before returning. The Uuid and Timestamp
    // overloads rely on that: they pass views of text that is gone once the call ends.
    return checked(sqlite3_bind_text64(statement_, index, text.empty() ? kEmpty : text.data(),
                                       text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, StorageError> Statement::bind(int index, std::span<const std::uint8_t> bytes) {
    // kEmpty has static lifetime, so it also satisfies a binding that is not copied.
    const void* data = bytes.empty() ? static_cast<const void*>(kEmpty) : bytes.data();
    // Not copied: a sealed item with a long history is tens of megabytes, and a save binds
    // it three times (row, archived version, queue). See the header for the lifetime rule.
    return checked(sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_STATIC));
}

std::expected<void, StorageError> Statement::bind(int index, const common::Uuid& id) {
    return bind(index, std::string_view(id.to_string()));
}

std::expected<void, StorageError> Statement::bind(int index, const common::Timestamp& time) {
    return bind(index, std::string_view(common::format_rfc3339_offset(time)));
}

std::expected<bool, StorageError> Statement::step() {
    // Any code other than ROW and DONE is an error, SQLITE_BUSY included; nothing is retried here.
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(engine_error(sqlite3_db_handle(statement_), rc));
}

std::expected<void, StorageError> Statement::run() {
    // A plain INSERT is done on the first pass; the loop matters for statements that also return
    // rows.
    for (;;) {
        auto stepped = step();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return {};
    }
}

std::expected<void, StorageError> Statement::reset() {
    // A failed earlier step is reported again by reset; that error was already
    // returned from the step, so only the clearing matters here.
    sqlite3_reset(statement_);
    // sqlite3_reset alone keeps the bindings. Clearing them drops the pointers to blobs bound in
    // place and keeps one row's values from leaking into the next: a parameter left unbound reads
    // as NULL.
    return checked(sqlite3_clear_bindings(statement_));
}

}  // namespace corvane::storage
