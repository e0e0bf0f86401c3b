// StorageError: the one error type of the storage library. Its display text is
// fixed English; the core library maps each kind onto its own error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::storage {

class StorageError {
public:
    // Callers map kinds by an exhaustive switch (a new kind then fails their
    // build), never by the numeric order, which carries no meaning.
    enum class Kind {
        Database,
        Backup,
        Corrupted,
        SchemaTooNew,
        MigrationFailed,
        NotFound,
        DuplicateItem,
        InvalidFolderHierarchy,
        Serialization,
    };

    // An engine or wrapper failure. `engine_code` is the engine's extended result
    // code (0 for failures of the wrapper itself); nothing in this library branches
    // on it, but it travels with the error for diagnostics.
    static StorageError database(std::string engine_text, int engine_code = 0);
    static StorageError backup(std::string text);
    static StorageError corrupted();
    static StorageError schema_too_new(std::uint32_t found, std::uint32_t supported);
    static StorageError migration_failed(std::uint32_t from, std::uint32_t to, std::string text);
    static StorageError not_found(std::string text);
    static StorageError duplicate_item(std::string text);
    static StorageError invalid_folder_hierarchy(std::string text);
    static StorageError serialization(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The carried text: the engine's text for Database, else the text given.
    const std::string& text() const noexcept { return text_; }
    int engine_code() const noexcept { return engine_code_; }
    // SchemaTooNew: found and supported; MigrationFailed: from and to.
    std::uint32_t first_version() const noexcept { return first_version_; }
    std::uint32_t second_version() const noexcept { return second_version_; }

    // The display text, e.g. "Database error: file is not a database".
    std::string message() const;

    bool operator==(const StorageError&) const = default;

private:
    StorageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    int engine_code_ = 0;
    std::uint32_t first_version_ = 0;
    std::uint32_t second_version_ = 0;
};

}  // namespace corvane::storage
