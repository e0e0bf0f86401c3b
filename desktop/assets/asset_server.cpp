/*
 * Finds embedded files by binary search and decompresses them anew for each request. The table is
 * borrowed, so it must outlive the server and the asset pointers handed out. Since the search is
 * right only on an ordered table, validation belongs before construction, which checks nothing
 * itself.
 */
#include "desktop/assets/asset_server.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::desktop::assets {

namespace {

bool path_less(const Asset& a, std::string_view path) { return a.path < path; }

}  // namespace

std::expected<void, std::string> AssetServer::validate(std::span<const Asset> table) {
    for (std::size_t i = 1; i < table.size(); ++i) {
        // Strictly less, so a duplicate path is refused as well as a wrong order. This runs first
        // because the search below relies on it.
        if (!(table[i - 1].path < table[i].path)) {
            return std::unexpected("asset table is not ordered at " + std::string(table[i].path));
        }
    }
    const auto it = std::lower_bound(table.begin(), table.end(), kEntryPage, path_less);
    if (it == table.end() || it->path != kEntryPage) {
        return std::unexpected(std::string("asset table has no ") + std::string(kEntryPage));
    }
    return {};
}

AssetServer::AssetServer(std::span<const Asset> table) : table_(table), entry_page_(nullptr) {
    // Null when the table has no entry page; serving an unknown path then ends in an error.
    entry_page_ = find(kEntryPage);
}

const Asset* AssetServer::find(std::string_view path) const noexcept {
    const auto it = std::lower_bound(table_.begin(), table_.end(), path, path_less);
    // The search stops at the first path not less than the wanted one, so equality must be tested:
    // "/b" among "/a" and "/c" lands on "/c" and gives null.
    return it != table_.end() && it->path == path ? &*it : nullptr;
}

std::expected<ServedAsset, std::string> AssetServer::serve(std::string_view path) const {
    const Asset* asset = find(path);
    if (asset == nullptr) asset = entry_page_;
    if (asset == nullptr) return std::unexpected(std::string("no entry page"));
    std::vector<std::uint8_t> body(asset->size);
    // Goes in as the buffer's capacity and comes back as the bytes written. A longer stream fails
    // to decode; a shorter one is caught by the comparison.
    std::size_t size = body.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size, body.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->size) {
        return std::unexpected("damaged asset " + std::string(asset->path));
    }
    return ServedAsset{asset, std::move(body)};
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".md", "text/markdown"},
        {".txt", "text/plain"},
    }};
    // Only the last segment counts, so "/v1.2/readme" has no extension, "app.min.js" has ".js",
    // and a name such as ".txt" is not taken for one.
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string_view extension = name.substr(dot);
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace corvane::desktop::assets
