// The update service: manifests and builds published as files under the data folder,
// answered by version, and nothing outside the folder reachable through a path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/tests/fixture.hpp"
#include "cloud/updates.hpp"

namespace corvane::cloud::testing {
namespace {
namespace updates_test {

namespace fs = std::filesystem;

// Replaces any earlier file of that name. Binary mode keeps the bytes as given, and the temporary
// stream closes at the end of the statement, so the file is complete before the next request.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Sends no body and no headers, so these requests carry no access token.
Reply get(const TestServer& server, const std::string& target) {
    return send(server.port(), "GET", target, {}, {}, true);
}

TEST(Updates, ManifestsAreAnsweredByVersion) {
    TestServer server;
    const fs::path folder = server.updates_folder();
    // Nothing published: no update.
    EXPECT_EQ(get(server, "/v1/linux/x86_64/0.1.0").status, 204u);

    const std::string manifest =
        R"({"version":"0.2.0","notes":"n","update_priority":"critical","critical_local_access":"read_only"})";
    // Written while the server is running: the same request that found nothing above must now find
    // it without a restart.
    write(folder / "linux" / "x86_64" / kManifestFile, manifest);
    struct Case {
        std::string target;
        unsigned status;
    };
    // Versions compare number by number: 0.10.0 is newer than the published 0.2.0, though it sorts
    // before it as text. Missing parts count as zero, so 0.2 equals 0.2.0, and a leading v is
    // allowed. A platform without a manifest gets 204, while a version that cannot be read gets
    // 400.
    const Case cases[] = {
        {"/v1/linux/x86_64/0.1.0", 200},     {"/v1/linux/x86_64/0.1.9", 200},
        {"/v1/linux/x86_64/v0.1", 200},      {"/v1/linux/x86_64/0.2.0", 204},
        {"/v1/linux/x86_64/0.2", 204},       {"/v1/linux/x86_64/0.10.0", 204},
        {"/v1/linux/aarch64/0.1.0", 204},    {"/v1/darwin/x86_64/0.1.0", 204},
        {"/v1/linux/x86_64/0.1.0-rc1", 400}, {"/v1/linux/x86_64/latest", 400},
    };
    for (const auto& c : cases) {
        const auto reply = get(server, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.status == 200) {
            // The manifest is passed on byte for byte, including fields this test gives no meaning
            // to.
            EXPECT_EQ(reply.body, manifest) << c.target;
        }
    }
    EXPECT_EQ(send(server.port(), "POST", "/v1/linux/x86_64/0.1.0", "{}", {}, true).status, 405u);

    // A manifest the service cannot read is its own fault, never "no update".
    for (const std::string& broken : {std::string("{\"notes\":\"no version\"}"), std::string("[1]"),
                                      std::string("{\"version\":\"soon\"}"),
                                      "{\"version\":\"0.3.0\",\"notes\":\"" +
                                          std::string(kMaxPublishedManifest, 'x') + "\"}"}) {
        // The last text has a readable, newer version and fails by size alone, as its notes
        // already fill the whole limit.
        write(folder / "linux" / "x86_64" / kManifestFile, broken);
        EXPECT_EQ(get(server, "/v1/linux/x86_64/0.1.0").status, 500u) << broken.substr(0, 40);
    }
}

// Places one build where it may be served and two decoys where it may not: one beside the files
// folder, one above the whole update folder.
TEST(Updates, BuildsAreServedFromTheFilesFolderOnly) {
    TestServer server;
    const fs::path folder = server.updates_folder();
    write(folder / kUpdateFilesFolder / "corvane-0.2.0-linux-x86_64.tar.gz", "archive bytes");
    write(folder / "secret.txt", "not published");
    write(folder.parent_path() / "outside.txt", "not published");

    const auto build = get(server, "/v1/files/corvane-0.2.0-linux-x86_64.tar.gz");
    EXPECT_EQ(build.status, 200u);
    EXPECT_EQ(build.body, "archive bytes");
    EXPECT_EQ(build.header("content-type"), "application/octet-stream");
    // Covers plain and percent-encoded climbing, hidden and empty names, and paths of the wrong
    // shape. All get the 404 of a missing file.
    for (const char* refused :
         {"/v1/files/missing.tar.gz", "/v1/files/../secret.txt", "/v1/files/..%2Fsecret.txt",
          "/v1/files/.hidden", "/v1/files/", "/v1/linux/x86_64/../../../outside.txt",
          "/v1/secret.txt", "/v1/linux//0.1.0", "/v1/a/b/c/d"}) {
        const auto reply = get(server, refused);
        EXPECT_EQ(reply.status, 404u) << refused;
        // Checked apart from the status, because an error reply could still carry a decoy's text.
        EXPECT_EQ(reply.body.find("not published"), std::string::npos) << refused;
    }
}

}  // namespace updates_test
}  // namespace
}  // namespace corvane::cloud::testing
