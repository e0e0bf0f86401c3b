// The encrypted export reader over hostile files: any bytes are refused with one
// of its errors or give items, never a crash, a hang or an allocation the file
// alone decides. A version-2 file is opened with a fixed key in place of its
// Argon2id derivation (64 MiB per input would starve the fuzzer), so the seeds
// of both versions seal their data under SHA-256 of "fuzz".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/export/encrypted_export.hpp"
#include "crypto/hash.hpp"

namespace {

constexpr std::string_view kPassword = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::core::exports;
    const std::span<const std::uint8_t> input(data, size);

    auto envelope = read_export_envelope(input);
    if (!envelope) {
        if (envelope.error().message().empty()) std::abort();
        return 0;
    }
    if (envelope->version != 1 && envelope->version != 2) std::abort();

    const auto key = corvane::crypto::sha256({corvane::crypto::as_bytes(kPassword)});
    if (envelope->version == 1) {
        auto derived = export_envelope_key(*envelope, kPassword);
        if (!derived || !(*derived == key)) std::abort();
    }
    auto items = open_export_envelope(*envelope, key);
    if (!items) {
        const auto kind = items.error().kind;
        if (kind != EncryptedImportErrorKind::DecryptionFailed &&
            kind != EncryptedImportErrorKind::InvalidPayload) {
            std::abort();
        }
        return 0;
    }
    // What opens must also have come whole from the full reader of a version-1 file.
    if (envelope->version == 1) {
        auto again = import_encrypted_checked(input, kPassword);
        if (!again || again->size() != items->size()) std::abort();
    }
    return 0;
}
