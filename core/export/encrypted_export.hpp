// The encrypted export file: a copy of vault items sealed under a key derived
// from a password chosen at export time, independent of the account's keys.
// The file is a JSON object:
//   {"version", "format", "kdf_salt", "kdf_algorithm", "kdf_memory_kb",
//    "kdf_iterations", "kdf_parallelism", "data"}
// where "data" is the standard base64 of a sealed blob (crypto/sealed_blob.hpp)
// holding the items' compact JSON array. Version 2 (written) keys it with
// Argon2id at fixed costs over a fresh 16-byte salt; version 1 (read only) with
// SHA-256 of the password. Files in the hands of users depend on every key, value
// and cost here: none may change without a new version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/declare.hpp"
#include "crypto/key32.hpp"
#include "vault/item.hpp"

namespace corvane::core::exports {

inline constexpr std::uint32_t kEncryptedExportVersion = 2;
inline constexpr std::string_view kEncryptedExportFormat = "corvane-encrypted";
inline constexpr std::string_view kExportKdfAlgorithm = "argon2id";
inline constexpr std::uint32_t kExportKdfMemoryKb = 65536;
inline constexpr std::uint32_t kExportKdfIterations = 3;
inline constexpr std::uint32_t kExportKdfParallelism = 4;
inline constexpr std::size_t kExportSaltSize = 16;

// The file's record. When written, "kdf_salt" is left out if absent and the
// other optional keys are written as null; a file of ours always has them all.
struct EncryptedExport {
    std::uint32_t version = 0;
    std::string format;
    std::optional<std::string> kdf_salt;  // base64
    std::optional<std::string> kdf_algorithm;
    std::optional<std::uint32_t> kdf_memory_kb;
    std::optional<std::uint32_t> kdf_iterations;
    std::optional<std::uint32_t> kdf_parallelism;
    std::string data;  // base64 of the sealed blob

    bool operator==(const EncryptedExport&) const = default;
};

enum class EncryptedImportErrorKind : std::uint8_t {
    InvalidExport,       // not a readable export file; the detail is the message
    UnsupportedVersion,  // a version this build does not know
    DecryptionFailed,    // wrong password or damaged sealed data
    InvalidPayload,      // opened, but not a list of items
};

struct EncryptedImportError {
    EncryptedImportErrorKind kind = EncryptedImportErrorKind::InvalidExport;
    std::string detail;         // the message of InvalidExport and InvalidPayload
    std::uint32_t version = 0;  // UnsupportedVersion only

    // "Unsupported export version: 3", "Decryption failed", or the detail.
    std::string message() const;

    bool operator==(const EncryptedImportError&) const = default;
};

// The whole file text, pretty-printed with two-space indents and no line feed
// after the closing brace. The password is taken as it is (the export command
// checks its length). Errors: "Argon2 error: {}" or the crypto error's text.
std::expected<std::string, std::string> export_encrypted(std::span<const vault::VaultItem> items,
                                                         std::string_view password);

// The version-2 key: Argon2id (version 0x13, 64 MiB, 3 passes, 4 lanes) over the
// password's UTF-8 bytes and the salt. Error: "Argon2 error: {}".
std::expected<crypto::Key32, std::string> derive_export_key(
    std::string_view password, std::span<const std::uint8_t, kExportSaltSize> salt);

// Reads a file back: its items in file order, or the error of the first check
// that fails. Nothing partial is ever returned.
std::expected<std::vector<vault::VaultItem>, EncryptedImportError> import_encrypted_checked(
    std::span<const std::uint8_t> content, std::string_view password);

// The reader in its three stages, which import_encrypted_checked runs in turn;
// apart, a fuzz target can reach the sealed data of a version-2 file without
// paying for the key derivation on every input.
struct ExportEnvelope {
    std::uint32_t version = 0;
    std::vector<std::uint8_t> sealed;
    std::array<std::uint8_t, kExportSaltSize> salt{};  // version 2 only
};
// Every check up to the key derivation: the JSON, the format, the data's base64,
// the version and, for version 2, the costs and the salt.
std::expected<ExportEnvelope, EncryptedImportError> read_export_envelope(
    std::span<const std::uint8_t> content);
// The key the envelope's version asks for.
std::expected<crypto::Key32, EncryptedImportError> export_envelope_key(
    const ExportEnvelope& envelope, std::string_view password);
// Opens the sealed data and reads the item list from it.
std::expected<std::vector<vault::VaultItem>, EncryptedImportError> open_export_envelope(
    const ExportEnvelope& envelope, const crypto::Key32& key);

}  // namespace corvane::core::exports

// JSON: the eight keys in the order of the members; "version", "format" and
// "data" required. Compiled in encrypted_export.cpp.
CORVANE_JSON_DECLARE_CODEC(corvane::core::exports::EncryptedExport);
