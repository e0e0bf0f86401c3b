// The Bitwarden importer over any bytes: no crash, and either one error and nothing
// else, or items with no error at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/import/bitwarden_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::core::import;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ImportResult result = import_bitwarden_json(text);
    const bool failed = !result.errors.empty();
    if (failed && (result.errors.size() != 1 || !result.items.empty() || !result.warnings.empty()))
        std::abort();
    if (!result.folders.empty() || result.skipped != 0 || result.attachments_omitted != 0)
        std::abort();
    if (result.items.size() > kMaxImportItems + 1) std::abort();
    if (result.warnings.size() > result.items.size() + 2) std::abort();
    return 0;
}
