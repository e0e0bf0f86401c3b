// A thin RAII layer over the SQLite engine for the service's one database: a
// connection that caches its prepared statements, and statements whose every
// step and column read is checked. The file is unkeyed: it only ever holds what
// clients sealed, and hashes of their credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"

struct sqlite3;
struct sqlite3_stmt;

// Returns the error of a failed DbResult from the enclosing function.
#define CLOUD_TRY(expr)                                                  \
    do {                                                                 \
        if (auto cloud_try_result = (expr); !cloud_try_result)           \
            return std::unexpected(std::move(cloud_try_result.error())); \
    } while (false)

namespace corvane::cloud {

struct DbError {
    std::string message;  // the engine's text; never holds bound values
    bool full = false;    // the disk (or the database's set size) is full
};

template <class T = void>
using DbResult = std::expected<T, DbError>;

class Statement {
public:
    explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1.
    DbResult<> bind(int index, std::int64_t value);
    DbResult<> bind(int index, std::string_view text);
    DbResult<> bind_blob(int index, std::span<const std::uint8_t> bytes);
    DbResult<> bind_null(int index);
    // A UUID is stored as its 16 bytes.
    DbResult<> bind_uuid(int index, const common::Uuid& id);
    DbResult<> bind_optional_uuid(int index, const std::optional<common::Uuid>& id);
    template <class T>
    DbResult<> bind_optional(int index, const std::optional<T>& value) {
        if (!value) return bind_null(index);
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
            return bind_blob(index, *value);
        else
            return bind(index, *value);
    }

    // True for a row, false when done.
    DbResult<bool> step();
    // Steps a statement that must not yield rows.
    DbResult<> run();
    void reset() noexcept;

    bool is_null(int column) const noexcept;
    std::int64_t int64(int column) const noexcept;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    std::span<const std::uint8_t> blob_view(int column) const noexcept;
    std::optional<std::vector<std::uint8_t>> optional_blob(int column) const;
    std::optional<std::string> optional_text(int column) const;
    // A stored id of any other length than 16 bytes is a damaged row, reported
    // rather than read as some other id.
    DbResult<common::Uuid> uuid(int column) const;
    DbResult<std::optional<common::Uuid>> optional_uuid(int column) const;
    // A stored time is RFC 3339 text; one that does not parse is a damaged row.
    DbResult<common::Timestamp> time(int column) const;
    DbResult<std::optional<common::Timestamp>> optional_time(int column) const;

private:
    DbError error() const;
    sqlite3_stmt* statement_;
};

// Resets its statement on every way out of a scope, so that a cached statement
// never keeps a read transaction open or holds bound blobs.
class StatementUse {
public:
    explicit StatementUse(Statement& statement) noexcept : statement_(&statement) {}
    StatementUse(StatementUse&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)) {}
    StatementUse& operator=(StatementUse&&) = delete;
    ~StatementUse() {
        if (statement_ != nullptr) statement_->reset();
    }
    Statement* operator->() const noexcept { return statement_; }
    Statement& operator*() const noexcept { return *statement_; }

private:
    Statement* statement_;
};

class Connection {
public:
    // ":memory:" opens a private in-memory database.
    static DbResult<std::unique_ptr<Connection>> open(const std::string& path);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    DbResult<> exec(const char* sql);
    // The statement for this SQL text, prepared once and kept; `sql` must be a
    // literal (its address is the cache key).
    DbResult<StatementUse> prepare(const char* sql);
    std::int64_t changes() const noexcept;

private:
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    DbError error() const;

    sqlite3* db_;
    std::unordered_map<const char*, std::unique_ptr<Statement>> cache_;
};

// BEGIN IMMEDIATE on construction; rolls back unless commit() succeeded.
class Transaction {
public:
    static DbResult<Transaction> begin(Connection& connection);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    DbResult<> commit();

private:
    explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
    Connection* connection_;
};

}  // namespace corvane::cloud
