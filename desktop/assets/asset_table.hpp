// The web interface as the program carries it: one entry per built file, its bytes
// compressed with Brotli at build time, with its MIME type and the content-security
// policy sent with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::desktop::assets {

struct Asset {
    std::string_view path;  // "/index.html", "/_app/immutable/..."
    std::string_view mime;
    std::string_view csp;  // Content-Security-Policy header value
    std::span<const std::uint8_t> brotli;
    std::size_t size;  // decompressed
};

// The table generated from the interface's build output, ordered by path.
std::span<const Asset> ui_assets();

}  // namespace corvane::desktop::assets
