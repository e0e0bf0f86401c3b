/*
 * Seals a list of vault items under a password into a JSON text, and reads such a text back.
 * Writing serializes the items, draws a salt, derives the key, seals the list and wraps the result
 * in base64 and JSON. Reading goes through an envelope: it is checked first, its version then
 * selects the key derivation, and only then is the sealed data opened and parsed. The first
 * failure ends either path. Writer and reader share the cost constants, so changing one of them
 * makes the reader refuse the version-2 files already written.
 */
#include "core/export/encrypted_export.hpp"

#include <type_traits>
#include <utility>

#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::core::exports {

// The KDF keys are not required here because a version-1 file may lack them; read_export_envelope
// demands them once it knows the version is 2. The entries stand in the order in which the keys
// are written.
constexpr auto json_record(std::type_identity<EncryptedExport>) {
    namespace j = common::json;
    return j::record<EncryptedExport>(
        "EncryptedExport", j::required("version", &EncryptedExport::version),
        j::required("format", &EncryptedExport::format),
        j::omitted("kdf_salt", &EncryptedExport::kdf_salt),
        j::optional("kdf_algorithm", &EncryptedExport::kdf_algorithm),
        j::optional("kdf_memory_kb", &EncryptedExport::kdf_memory_kb),
        j::optional("kdf_iterations", &EncryptedExport::kdf_iterations),
        j::optional("kdf_parallelism", &EncryptedExport::kdf_parallelism),
        j::required("data", &EncryptedExport::data));
}

}  // namespace corvane::core::exports

CORVANE_JSON_DEFINE_CODEC(corvane::core::exports::EncryptedExport);

namespace corvane::core::exports {
namespace {

using Kind = EncryptedImportErrorKind;

EncryptedImportError invalid_export(std::string message) {
    return {.kind = Kind::InvalidExport, .detail = std::move(message), .version = 0};
}

std::string argon2_error(const crypto::CryptoError& error) {
    return "Argon2 error: " + error.message();
}

// Why the strict decoder refused a text: said without quoting the text.
std::string base64_fault(std::string_view text) {
    // The length is judged before the characters, so "QUJD\nREVG" is reported as length 9 and not
    // for its line feed.
    if (text.size() % 4 != 0) {
        return "invalid length " + std::to_string(text.size()) + ", expected a multiple of 4";
    }
    std::size_t padding = 0;
    // Counts at most two closing equals signs as padding. One further in is left to the scan
    // below, so "QU=DREVG" is faulted at offset 2.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!symbol) return "invalid character at offset " + std::to_string(i);
    }
    // Reached by elimination, since the decoder has already refused a text whose length and
    // characters are right. In "AB==" the B stands for 000001, and its low four bits belong to no
    // byte, yet are not all zero.
    return "non-zero trailing bits";
}

}  // namespace

std::string EncryptedImportError::message() const {
    switch (kind) {
        case Kind::InvalidExport:
        case Kind::InvalidPayload:
            return detail;
        case Kind::UnsupportedVersion:
            return "Unsupported export version: " + std::to_string(version);
        case Kind::DecryptionFailed:
            return "Decryption failed";
    }
    // Reached only if kind holds a value outside the enumeration.
    return detail;
}

std::expected<crypto::Key32, std::string> derive_export_key(
    std::string_view password, std::span<const std::uint8_t, kExportSaltSize> salt) {
    // The costs come from the constants and not from a parameter, so no caller can derive with
    // others.
    const crypto::KdfParams costs{.algorithm = std::string(kExportKdfAlgorithm),
                                  .memory_kb = kExportKdfMemoryKb,
                                  .iterations = kExportKdfIterations,
                                  .parallelism = kExportKdfParallelism};
    auto key = crypto::derive_password_key(password, salt, costs);
    if (!key) return std::unexpected(argon2_error(key.error()));
    return std::move(*key);
}

std::expected<std::string, std::string> export_encrypted(std::span<const vault::VaultItem> items,
                                                         std::string_view password) {
    const common::SecretString plaintext = vault::serialize_list(items);
    std::array<std::uint8_t, kExportSaltSize> salt{};
    // A new salt for each file gives the same password a different key every time. If the draw
    // fails, the export ends before any key is derived.
    if (auto drawn = crypto::fill_random(salt); !drawn) {
        return std::unexpected(drawn.error().message());
    }
    auto key = derive_export_key(password, salt);
    if (!key) return std::unexpected(std::move(key.error()));
    auto sealed = crypto::aead::encrypt(*key, plaintext.bytes());
    if (!sealed) return std::unexpected(sealed.error().message());
    const EncryptedExport record{
        .version = kEncryptedExportVersion,
        .format = std::string(kEncryptedExportFormat),
        .kdf_salt = common::base64_encode(salt),
        .kdf_algorithm = std::string(kExportKdfAlgorithm),
        .kdf_memory_kb = kExportKdfMemoryKb,
        .kdf_iterations = kExportKdfIterations,
        .kdf_parallelism = kExportKdfParallelism,
        .data = common::base64_encode(*sealed),
    };
    return common::json::write(record, common::json::Writer::Style::Pretty);
}

std::expected<ExportEnvelope, EncryptedImportError> read_export_envelope(
    std::span<const std::uint8_t> content) {
    auto record = common::json::read<EncryptedExport>(content);
    if (!record) {
        return std::unexpected(
            invalid_export("Invalid export format: " + record.error().to_string()));
    }
    // Comes before the version check, so a file with a foreign format and version 3 is told that
    // it is not an export of this kind, not that its version is unsupported.
    if (record->format != kEncryptedExportFormat) {
        return std::unexpected(invalid_export("Not a Corvane encrypted export"));
    }
    // Decoded before the version is looked at, so faulty base64 is reported even for a version
    // that would be refused.
    auto sealed = common::base64_decode(record->data);
    if (!sealed) {
        return std::unexpected(
            invalid_export("Invalid export data: " + base64_fault(record->data)));
    }

    ExportEnvelope envelope{.version = record->version, .sealed = std::move(*sealed), .salt = {}};
    switch (record->version) {
        // Version 1 leaves here without a look at the KDF keys, whatever they hold, and its salt
        // stays zeroed because its key does not use one.
        case 1:
            return envelope;
        case 2:
            break;
        default:
            return std::unexpected(EncryptedImportError{
                .kind = Kind::UnsupportedVersion, .detail = {}, .version = record->version});
    }
    // Only the costs this format writes: a file cannot make the reader spend more
    // memory or time than an export of ours did, whatever it claims.
    if (record->kdf_algorithm != kExportKdfAlgorithm ||
        record->kdf_memory_kb != kExportKdfMemoryKb ||
        record->kdf_iterations != kExportKdfIterations ||
        record->kdf_parallelism != kExportKdfParallelism) {
        // An absent or null key is an empty optional, which equals no value, so a missing cost
        // ends here as well.
        return std::unexpected(invalid_export("Unsupported export KDF parameters"));
    }
    if (!record->kdf_salt) return std::unexpected(invalid_export("Missing export KDF salt"));
    const auto salt = common::base64_decode(*record->kdf_salt);
    if (!salt) {
        return std::unexpected(
            invalid_export("Invalid export KDF salt: " + base64_fault(*record->kdf_salt)));
    }
    // Has to precede the copy, which writes as many bytes as were decoded into an array of 16.
    if (salt->size() != kExportSaltSize) {
        return std::unexpected(invalid_export("Invalid export KDF salt length"));
    }
    std::copy(salt->begin(), salt->end(), envelope.salt.begin());
    return envelope;
}

std::expected<crypto::Key32, EncryptedImportError> export_envelope_key(
    const ExportEnvelope& envelope, std::string_view password) {
    // Any version other than 1 takes the Argon2id path below, which relies on read_export_envelope
    // letting only 1 and 2 through.
    if (envelope.version == 1) return crypto::sha256({crypto::as_bytes(password)});
    auto key = derive_export_key(password, envelope.salt);
    if (!key) return std::unexpected(invalid_export(std::move(key.error())));
    return std::move(*key);
}

std::expected<std::vector<vault::VaultItem>, EncryptedImportError> open_export_envelope(
    const ExportEnvelope& envelope, const crypto::Key32& key) {
    const auto plaintext = crypto::aead::decrypt(key, envelope.sealed);
    if (!plaintext) {
        // A wrong password and a damaged blob cannot be told apart here, so both give the same
        // error.
        return std::unexpected(
            EncryptedImportError{.kind = Kind::DecryptionFailed, .detail = {}, .version = 0});
    }
    // Data that opens under the key may still not be an item list: a sealed "{}" decrypts well and
    // is refused here as InvalidPayload.
    auto items = vault::deserialize_list(plaintext->span());
    if (!items) {
        return std::unexpected(
            EncryptedImportError{.kind = Kind::InvalidPayload,
                                 .detail = "Invalid data in export: " + items.error().to_string(),
                                 .version = 0});
    }
    return std::move(*items);
}

// The cheap checks of the envelope run first, so a malformed file is refused without paying for
// the 64 MiB derivation.
std::expected<std::vector<vault::VaultItem>, EncryptedImportError> import_encrypted_checked(
    std::span<const std::uint8_t> content, std::string_view password) {
    auto envelope = read_export_envelope(content);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto key = export_envelope_key(*envelope, password);
    if (!key) return std::unexpected(std::move(key.error()));
    return open_export_envelope(*envelope, *key);
}

}  // namespace corvane::core::exports
