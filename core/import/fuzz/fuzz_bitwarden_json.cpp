// The Bitwarden importer over any bytes: no crash, and either one error and nothing
// else, or items (and their folders) with no error at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/import/bitwarden_json.hpp"
#include "core/import/onepassword_pux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::core::import;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ImportResult result = import_bitwarden_json(text, corvane::common::SystemClock());
    const bool failed = !result.errors.empty();
    if (failed && (result.errors.size() != 1 || !result.items.empty() || !result.warnings.empty()))
        std::abort();
    if (result.skipped != 0 || result.attachments_omitted != 0) std::abort();
    // One past a limit is how the import commands learn to refuse the file.
    if (result.items.size() > kMaxImportItems + 1) std::abort();
    if (result.folders.size() > onepassword_pux::kMaxImportCollections + 1) std::abort();
    for (const auto& warning : result.warnings)
        if (warning.empty()) std::abort();
    return 0;
}
