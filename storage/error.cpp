/*
 * Builds the storage library's error values and renders them as display text. Each factory fixes
 * the kind and fills only the fields that kind uses, so the remaining numbers stay zero and unused
 * text stays empty. message() later picks its wording by kind and reads those same fields back, so
 * a factory and its case must agree on what each field holds.
 */
#include "storage/error.hpp"

namespace corvane::storage {

StorageError StorageError::database(std::string engine_text, int engine_code) {
    // The constructor takes only kind and text, so the code is set afterwards. It takes part in
    // operator==: equal texts with different codes compare unequal.
    StorageError error(Kind::Database, std::move(engine_text));
    error.engine_code_ = engine_code;
    return error;
}

StorageError StorageError::backup(std::string text) { return {Kind::Backup, std::move(text)}; }

StorageError StorageError::corrupted() { return {Kind::Corrupted, {}}; }

// Both arguments share a type, so swapping them compiles unnoticed; found 9 and supported 7 read
// "schema v9 ... (v7)".
StorageError StorageError::schema_too_new(std::uint32_t found, std::uint32_t supported) {
    StorageError error(Kind::SchemaTooNew, {});
    error.first_version_ = found;
    error.second_version_ = supported;
    return error;
}

StorageError StorageError::migration_failed(std::uint32_t from, std::uint32_t to,
                                            std::string text) {
    StorageError error(Kind::MigrationFailed, std::move(text));
    error.first_version_ = from;
    error.second_version_ = to;
    return error;
}

StorageError StorageError::not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }

StorageError StorageError::duplicate_item(std::string text) {
    return {Kind::DuplicateItem, std::move(text)};
}

StorageError StorageError::invalid_folder_hierarchy(std::string text) {
    return {Kind::InvalidFolderHierarchy, std::move(text)};
}

StorageError StorageError::serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
}

// The engine code never appears in the result; callers needing it use engine_code().
std::string StorageError::message() const {
    switch (kind_) {
        case Kind::Database:
            return "Database error: " + text_;
        case Kind::Backup:
            return "Backup error: " + text_;
        case Kind::Corrupted:
            return "Database corrupted \u2014 consider cloud recovery";
        case Kind::SchemaTooNew:
            return "Database schema v" + std::to_string(first_version_) +
                   " is newer than this app supports (v" + std::to_string(second_version_) +
                   "); opening for writes is unsafe";
        case Kind::MigrationFailed:
            return "Migration failed from v" + std::to_string(first_version_) + " to v" +
                   std::to_string(second_version_) + ": " + text_;
        case Kind::NotFound:
            return "Item not found: " + text_;
        case Kind::DuplicateItem:
            return "Duplicate item: " + text_;
        case Kind::InvalidFolderHierarchy:
            return "Invalid folder hierarchy: " + text_;
        case Kind::Serialization:
            return "Serialization error: " + text_;
    }
    // Reached only if kind_ matches no case; without it, control would run off the end, which is
    // undefined behaviour.
    return text_;
}

}  // namespace corvane::storage
