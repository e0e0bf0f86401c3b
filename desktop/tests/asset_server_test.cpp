/*
 * Checks how embedded web assets are served and how their content policies are prepared. The
 * server tests compress two small files into a table, look paths up in it and compare the
 * decompressed body, type and policy; a path without an entry falls back to the entry page. The
 * remaining tests cover the helpers that supply an entry's other fields: the MIME type derived
 * from a path, and the policy text parsed from a headers file with its image sources rewritten.
 */
#include "desktop/assets/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/assets/csp_rules.hpp"

namespace corvane::desktop::assets {
namespace {
namespace asset_server_test {

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written, which
    // is why the buffer is cut to it before being returned. Left at full length, the stream would
    // carry trailing zero bytes.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(const ServedAsset& served) { return {served.body.begin(), served.body.end()}; }

// A small table in the shape the build generates: ordered by path, each entry compressed.
class AssetTable : public ::testing::Test {
protected:
    const std::string index_ = "<!doctype html><title>Corvane</title>";
    const std::string script_ = "export const x = 1;";
    const std::vector<std::uint8_t> index_z_ = brotli(index_);
    const std::vector<std::uint8_t> script_z_ = brotli(script_);
    // Declared last because it is built from the four members above. The order by path holds since
    // '_' (0x5F) sorts before 'i' (0x69), so a new entry has to go in at its sorted place or
    // validate() refuses the table.
    const std::vector<Asset> table_ = {
        {"/_app/immutable/entry/start.js", "text/javascript", "default-src 'self'", script_z_,
         script_.size()},
        {"/index.html", "text/html", "default-src 'self'; script-src 'self' 'sha256-abc'", index_z_,
         index_.size()},
    };
};

TEST_F(AssetTable, ServesAnAssetDecompressedWithItsTypeAndPolicy) {
    ASSERT_TRUE(AssetServer::validate(table_));
    const AssetServer server(table_);
    auto served = server.serve("/_app/immutable/entry/start.js");
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(text_of(*served), script_);
    EXPECT_EQ(served->asset->mime, "text/javascript");
    EXPECT_EQ(served->asset->csp, "default-src 'self'");
}

TEST_F(AssetTable, AnyOtherPathGetsTheEntryPageAndItsPolicy) {
    const AssetServer server(table_);
    // Near misses show that the lookup is exact: a trailing slash, a shortened name, another case
    // and a path with dots in it all count as unknown. Even a missing script is answered with the
    // entry page and not with an error.
    for (const char* path : {"/", "/settings", "/settings/", "/index.htm", "/INDEX.HTML",
                             "/_app/immutable/entry/missing.js", "/../index.html", ""}) {
        auto served = server.serve(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->asset->path, "/index.html") << path;
        EXPECT_EQ(text_of(*served), index_);
        EXPECT_EQ(served->asset->csp, "default-src 'self'; script-src 'self' 'sha256-abc'");
    }
}

TEST_F(AssetTable, ADamagedEntryIsAnErrorNotTruncatedBytes) {
    std::vector<Asset> table = table_;
    // Two bytes short, the stream never reaches its end, so a decoder could still produce some
    // text. The server has to report an error instead of handing that out.
    std::vector<std::uint8_t> cut(script_z_.begin(), script_z_.end() - 2);
    table[0].brotli = cut;
    const AssetServer server(table);
    EXPECT_FALSE(server.serve("/_app/immutable/entry/start.js"));
    // A size that does not match what the stream holds is refused too.
    table = table_;
    // The script is 19 bytes long and the entry now claims 20, while the stream itself is intact.
    table[0].size = script_.size() + 1;
    EXPECT_FALSE(AssetServer(table).serve("/_app/immutable/entry/start.js"));
}

TEST_F(AssetTable, ValidateWantsOrderAndAnEntryPage) {
    // Both entries are present, so the order alone is what gets refused.
    std::vector<Asset> reversed = {table_[1], table_[0]};
    EXPECT_FALSE(AssetServer::validate(reversed));
    // A single entry is trivially in order; what it lacks is /index.html, the page that serve()
    // falls back to for unknown paths.
    std::vector<Asset> no_index = {table_[0]};
    EXPECT_FALSE(AssetServer::validate(no_index));
}

TEST(AssetMime, ByExtension) {
    struct Case {
        const char* path;
        const char* mime;
    };
    // The extension is what follows the last dot of the last path segment: a.b.js counts as js,
    // while the dot in /dir.js/file belongs to a folder and does not count. A name that only
    // starts with a dot has no extension, and everything without a known one gets the generic
    // binary type.
    for (const Case& c : std::vector<Case>{
             {"/index.html", "text/html"},
             {"/_app/immutable/chunks/a.b.js", "text/javascript"},
             {"/_app/immutable/assets/0.css", "text/css"},
             {"/_app/version.json", "application/json"},
             {"/corvane-icon.svg", "image/svg+xml"},
             {"/favicon.png", "image/png"},
             {"/fonts/Inter-Bold.woff2", "font/woff2"},
             {"/fonts/README.md", "text/markdown"},
             {"/_headers", "application/octet-stream"},
             {"/.hidden", "application/octet-stream"},
             {"/dir.js/file", "application/octet-stream"},
         }) {
        EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
    }
}

TEST(CspRules, ReadsBothRulesOfTheBuildAndAllowsImagesOnlyFromItselfAndDataUrls) {
    const std::string headers =
        "/*\n"
        "  Content-Security-Policy: default-src 'self'; connect-src ipc: http://ipc.localhost; "
        "img-src 'self' data: https:\n"
        "/index.html\n"
        "  X-Other: 1\n"
        "  Content-Security-Policy: default-src 'self'; img-src 'self' data: https:; "
        "script-src 'self' 'sha256-XhxyqlTUEqtAmx+BMbyI7CYyDto+8zJiqkYTztXeFN8='\n";
    auto rules = parse_csp_rules(headers);
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ(rules->every_page,
              "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:");
    EXPECT_EQ(rules->entry_page,
              "default-src 'self'; img-src 'self' data:; script-src 'self' "
              "'sha256-XhxyqlTUEqtAmx+BMbyI7CYyDto+8zJiqkYTztXeFN8='");
}

TEST(CspRules, MissingRulesFailTheBuild) {
    // Each of the first two inputs has one rule and lacks the other. The parser returns an error
    // rather than an empty policy, so a page cannot end up without one unnoticed.
    EXPECT_FALSE(parse_csp_rules("/*\n  Content-Security-Policy: default-src 'self'\n"));
    EXPECT_FALSE(parse_csp_rules("/index.html\n  Content-Security-Policy: default-src 'self'\n"));
    EXPECT_FALSE(parse_csp_rules(""));
}

TEST(CspRules, ImageSourcesAreReplacedAddedOrCollapsedInPlace) {
    EXPECT_EQ(enforce_image_sources("default-src 'self'; img-src *; font-src 'self'"),
              "default-src 'self'; img-src 'self' data:; font-src 'self'");
    EXPECT_EQ(enforce_image_sources("default-src 'self'"),
              "default-src 'self'; img-src 'self' data:");
    // Two image directives become one at the place of the first, the empty directive between the
    // semicolons is dropped, and the separators come out as a semicolon and one space.
    EXPECT_EQ(enforce_image_sources("img-src https:;img-src http:; ;default-src 'none'"),
              "img-src 'self' data:; default-src 'none'");
    // A directive whose name merely starts like it is another directive.
    EXPECT_EQ(enforce_image_sources("img-src-elem x; img-src y"),
              "img-src-elem x; img-src 'self' data:");
}

}  // namespace asset_server_test
}  // namespace
}  // namespace corvane::desktop::assets
