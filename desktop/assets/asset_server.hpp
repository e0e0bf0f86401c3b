// Answers asset requests from the embedded table: a path that is no asset gets the entry
// page, so the client router can show any route (the settings window's "/settings").
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_table.hpp"

namespace corvane::desktop::assets {

inline constexpr std::string_view kEntryPage = "/index.html";

struct ServedAsset {
    const Asset* asset;  // the entry page for the fallback
    std::vector<std::uint8_t> body;
};

class AssetServer {
public:
    // `table` must be ordered by path and hold the entry page.
    explicit AssetServer(std::span<const Asset> table);

    // Checks what the constructor assumes; the text says what is wrong.
    static std::expected<void, std::string> validate(std::span<const Asset> table);

    const Asset* find(std::string_view path) const noexcept;
    // The asset for a request path (without query), decompressed.
    std::expected<ServedAsset, std::string> serve(std::string_view path) const;

private:
    std::span<const Asset> table_;
    const Asset* entry_page_;
};

// The MIME type of a file name by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace corvane::desktop::assets
