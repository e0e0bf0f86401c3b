// The vault schema and the numbered steps that build it. Every open brings a
// database of version 0 to 10 up to 10, one committed step at a time, and
// refuses a newer one without writing to it.
//
// The step bodies are history: a database created by an earlier build ran them
// as they are written, so no step may ever change; a schema change is a new step.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "storage/error.hpp"

namespace corvane::storage {

class Database;

inline constexpr std::uint32_t kSchemaVersion = 10;

std::expected<void, StorageError> run_migrations(Database& db);
// Indexes for lookups the versioned steps leave without one; run at every open, after
// the migrations.
std::expected<void, StorageError> ensure_lookup_indexes(Database& db);
// The largest recorded version, 0 for none.
std::expected<std::uint32_t, StorageError> get_version(Database& db);
std::expected<void, StorageError> set_version(Database& db, std::uint32_t version);
// Runs step `version` (1 to 10) and records it, in one transaction of its own.
std::expected<void, StorageError> run_migration_step(Database& db, std::uint32_t version);

// The batch of statements of step `version` (1 to 10).
std::string_view migration_body(std::uint32_t version);

}  // namespace corvane::storage
