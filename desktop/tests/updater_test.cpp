// The program's updater against a local update service: the check reads the manifest's
// build for this platform and never offers a downgrade; an installation replaces the
// program only with a build that the update key signed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/testing/temp_dir.hpp"
#include "core/rest/curl_transport.hpp"
#include "desktop/services/update_manifest.hpp"
#include "desktop/services/updater.hpp"
#include "desktop/testing/http_stub_server.hpp"
#include "desktop/testing/update_signer.hpp"

namespace corvane::desktop {
namespace {
namespace updater_test {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::TestSigner;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test a program file in a temporary folder, a signer with its parsed key, and a local
// server to publish builds. The order of the members matters: dir_ is initialised from temp_, and
// key_ from signer_.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        program_ = dir_ / "bin" / "corvane-desktop";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a test reads or replaces the file.
        std::ofstream(program_) << "the old program";
        fs::permissions(program_, fs::perms::owner_all);
    }

    // Builds the JSON by joining text, with nothing escaped. `extra` is placed between two
    // members, so when it is not empty it must be whole members ending in a comma.
    std::string manifest(const std::string& version, const std::string& signature,
                         const std::string& extra = "", const std::string& file = "build") const {
        return R"({"version":")" + version +
               R"(","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",)" + extra +
               R"("platforms":{"linux-x86_64":{"url":")" + server_.base_url() + "/v1/files/" +
               file + R"(","signature":")" + signature + R"("}}})";
    }
    // The service publishes `served` while `signed_bytes` is what the key signed.
    AvailableUpdate offer(const std::string& served, const std::string& signed_bytes,
                          const std::string& version = "0.2.0") {
        // Each offer's build at a path of its own.
        const std::string file = "build-" + std::to_string(++offers_);
        // Passing the same bytes twice gives an honest offer; different ones give a build whose
        // signature belongs to other content.
        server_.on("/v1/files/" + file, {200, served});
        const auto body =
            manifest(version, TestSigner::file(signer_.lines(bytes_of(signed_bytes))), "", file);
        // The result has two layers: an error for a manifest that cannot be read, and an empty
        // optional when it holds nothing newer than 0.1.0.
        auto update = read_available_update(body, "0.1.0");
        EXPECT_TRUE(update && *update) << (update ? "none" : update.error());
        // The EXPECT above does not stop the helper, so a failed read falls back to an empty
        // update instead of dereferencing nothing.
        return update && *update ? **update : AvailableUpdate{};
    }
    // Takes the key as an argument, not from key_, so that a case can also install with no key at
    // all.
    std::expected<void, std::string> install(const AvailableUpdate& update,
                                             const std::optional<UpdatePublicKey>& key) {
        return install_update(transport_, update, key, program_, {});
    }

    common::testing::TempDir temp_{"updater"};
    fs::path dir_ = temp_.path();
    fs::path program_;
    int offers_ = 0;
    TestSigner signer_;
    std::optional<UpdatePublicKey> key_ =
        parse_update_public_key(signer_.public_key_text()).value();
    testing::HttpStubServer server_;
    core::rest::CurlTransport transport_{
        core::rest::CurlTransport::Options{.timeout = core::rest::kApplicationTimeout}};
};

TEST_F(Updater, CheckOffersOnlyANewerBuild) {
    const std::string url = server_.base_url() + "/v1/linux/x86_64/0.1.0";
    // Status 204 means that the service has no update: a success with an empty optional, not an
    // error.
    server_.on("/v1/linux/x86_64/0.1.0", {204, ""});
    auto none = check_for_update(transport_, url, "0.1.0");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    // The check passes the signature on as it stands and does not verify it; that is left to the
    // installation, which has the downloaded bytes.
    const auto newer = manifest("0.2.0", "c2ln", R"("update_priority":"recommended",)");
    // Registering the same path again replaces its earlier answer.
    server_.on("/v1/linux/x86_64/0.1.0", {200, newer});
    auto found = check_for_update(transport_, url, "0.1.0");
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->current_version, "0.1.0");
    EXPECT_EQ((*found)->body, "Fixes");
    EXPECT_EQ((*found)->date, "2026-12-01T00:00:00Z");
    // The manifest is kept byte for byte as it was received, not written anew from the parsed
    // fields.
    EXPECT_EQ((*found)->raw_json, newer);
    EXPECT_EQ((*found)->signature, "c2ln");

    // A service that offers the same or an older version offers nothing.
    for (const char* version : {"0.1.0", "0.0.9", "v0.1"}) {
        // All three count as a successful check with nothing to offer, "v0.1" included.
        server_.on("/v1/linux/x86_64/0.1.0", {200, manifest(version, "c2ln")});
        auto older = check_for_update(transport_, url, "0.1.0");
        ASSERT_TRUE(older) << older.error();
        EXPECT_FALSE(*older) << version;
    }
    // These must be errors and not "no update": no version, no build for this platform, a build
    // without a signature, a second "version" member, and an unknown priority.
    for (const std::string& broken :
         {std::string(R"({"notes":"no version"})"),
          std::string(
              R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"),
          std::string(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})"),
          manifest("0.2.0", "c2ln", R"("version":"0.3.0",)"),
          manifest("0.2.0", "c2ln", R"("update_priority":"urgent",)")}) {
        server_.on("/v1/linux/x86_64/0.1.0", {200, broken});
        EXPECT_FALSE(check_for_update(transport_, url, "0.1.0")) << broken;
    }
}

TEST_F(Updater, ASignedBuildReplacesTheProgram) {
    const auto update = offer("the new program", "the new program");
    const auto installed = install(update, key_);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read(program_), "the new program");
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    // The mask drops the file type bits. 0700 is what SetUp gave the old program, so the
    // replacement has to end with the same permissions, the execute bit among them.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);
}

// Every case must fail with its own error and leave the old program's bytes in place.
TEST_F(Updater, WhatIsNotSignedOrNotNewerIsNeverInstalled) {
    const TestSigner other;
    struct Case {
        std::string name;
        AvailableUpdate update;
        std::optional<UpdatePublicKey> key;
        std::string error_start;
    };
    auto bad_signature = offer("the new program", "the new program");
    // A well-formed signature over the right bytes, but made with a key that is not the one in
    // key_.
    bad_signature.signature = TestSigner::file(other.lines(bytes_of("the new program")));
    auto downgrade = offer("the new program", "the new program");
    // Lowered after the manifest was read, because the reader would not offer an older version.
    // This reaches the installation's own comparison with the current version, 0.1.0.
    downgrade.version = "0.0.9";
    auto unreachable = offer("x", "x");
    // Nothing is expected to listen on port 1, so the download itself fails, before there are
    // bytes to verify.
    unreachable.url = "http://127.0.0.1:1/build";
    const Case cases[] = {
        {"a swapped archive", offer("a planted program", "the new program"), key_,
         "The downloaded update is not signed by Corvane"},
        {"a bad signature", bad_signature, key_, "The downloaded update is not signed by Corvane"},
        {"a downgrade", downgrade, key_, "Refusing to install version 0.0.9 over 0.1.0"},
        {"no update key", offer("the new program", "the new program"), std::nullopt,
         std::string(kNoUpdateKey)},
        {"an unreachable build", unreachable, key_, "download update failed: "},
    };
    for (const auto& c : cases) {
        const auto installed = install(c.update, c.key);
        ASSERT_FALSE(installed) << c.name;
        // A prefix is compared because a message may go on with details, as the transport's reason
        // does after "download update failed: ".
        EXPECT_TRUE(installed.error().starts_with(c.error_start))
            << c.name << ": " << installed.error();
        EXPECT_EQ(read(program_), "the old program") << c.name;
    }
    // Served by the server: the update the signature check refused came over the wire.
    EXPECT_GE(server_.requests(), 2);
}

TEST_F(Updater, AProgramInItsBuildFolderIsNotReplaced) {
    // The marker lies in the folder above bin, so the search for it has to look beyond the
    // program's own folder.
    std::ofstream(dir_ / "CMakeCache.txt") << "";
    // The offer is correctly signed and newer, which leaves the build folder as the one reason to
    // refuse.
    const auto installed = install(offer("the new program", "the new program"), key_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kBuiltFromSource);
    EXPECT_EQ(read(program_), "the old program");
}

// Both readers hold a manifest to the request's size limit, however it reached them.
TEST(UpdateManifestReaders, RefuseAManifestOverTheSizeLimit) {
    const std::string manifest =
        R"({"version":"0.2.0","update_priority":"critical","platforms":{"linux-x86_64":)"
        R"({"url":"u","signature":"s"}}})";
    // The limit is inclusive: a body of exactly kMaxManifestBytes is read, one byte more is
    // refused.
    for (const std::size_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
        // Trailing spaces are valid JSON whitespace, so the two bodies differ in size and not in
        // content. The subtraction needs a limit no smaller than the manifest, or it would wrap
        // around.
        const std::string body = manifest + std::string(size - manifest.size(), ' ');
        const bool within = size <= kMaxManifestBytes;
        EXPECT_EQ(read_update_manifest(body).has_value(), within) << size;
        const auto update = read_available_update(body, "0.1.0");
        EXPECT_EQ(update.has_value(), within) << size;
        if (!within) {
            EXPECT_TRUE(update.error().starts_with(kManifestParseFailed)) << size;
        }
    }
}

}  // namespace updater_test
}  // namespace
}  // namespace corvane::desktop
