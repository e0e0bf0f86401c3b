// Bytes through the 1PUX import, in one of three forms chosen by the first byte:
// the whole archive, the "export.data" of an archive built around the rest, or
// one exported item for the conversion. Nothing may crash, and every item that
// comes out must write as item JSON that reads back the same: an item whose
// JSON cannot be read again would be lost in the vault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "common/json/json.hpp"
#include "core/import/onepassword_pux.hpp"
#include "core/import/tests/zip_builder.hpp"

namespace {

namespace pux = corvane::core::import::onepassword_pux;

void check_item(const corvane::vault::VaultItem& item) {
    const auto text = corvane::vault::serialize(item);
    auto again = corvane::vault::deserialize(text.view());
    if (!again || !(*again == item)) std::abort();
}

void check(const corvane::core::import::ImportResult& result) {
    if (result.items.size() > corvane::core::import::kMaxImportItems) std::abort();
    std::set<corvane::common::Uuid> folders;
    for (const auto& folder : result.folders) {
        if (folder.parent_id && !folders.contains(*folder.parent_id)) std::abort();
        folders.insert(folder.id);
    }
    for (const auto& item : result.items) {
        if (!item.folder_id || !folders.contains(*item.folder_id)) std::abort();
        check_item(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
        case 0:
            check(pux::import_1password_pux(rest, corvane::common::SystemClock()));
            break;
        case 1: {
            const auto archive =
                corvane::core::import::testing::ZipBuilder().add("export.data", text).build();
            check(pux::import_1password_pux(archive, corvane::common::SystemClock()));
            break;
        }
        default: {
            auto item = corvane::common::json::parse_secret(text);
            if (!item) return 0;
            const auto folder = pux::stable_source_uuid("vault", "fuzz");
            auto converted =
                pux::convert_item(*item, folder, "fuzz", 0, corvane::common::SystemClock().now());
            if (converted && converted->has_value()) check_item(**converted);
            break;
        }
    }
    return 0;
}
