// The native-messaging manifests and the extension's connection status.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/testing/temp_dir.hpp"
#include "desktop/bridge/extension_bridge.hpp"
#include "desktop/bridge/nmh_register.hpp"
#include "desktop/testing/files.hpp"

namespace corvane::desktop::bridge {
namespace {
namespace bridge_nmh_test {

using desktop::testing::read_file;
using desktop::testing::write_file;

// Gives the registration a home and a program folder of its own inside a temporary directory, so
// no real browser profile is touched. The host is only a small text file, as it is never run here.
class NmhRegister : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "bin");
        write_file(root_ / "bin" / "corvane-nmh", "host");
        // In order: the extension ids, the home folder and the folder that holds the host. The
        // tests reset the first two to stand for a value that is absent.
        where_ = {std::string("aaaa,bbbb"), root_ / "home", root_ / "bin"};
    }

    std::filesystem::path chrome() const {
        return root_ / "home/.config/google-chrome/NativeMessagingHosts/io.tervik.corvane.nmh.json";
    }
    // The exact text of a manifest: keys in alphabetical order, two spaces of indent and no
    // newline after the last brace. The caller passes the origins already indented by four spaces
    // and separated by commas.
    std::string expected(const std::string& origins) const {
        return "{\n  \"allowed_origins\": [\n" + origins +
               "\n  ],\n  \"description\": \"Corvane Password Manager Native Messaging Host\",\n"
               "  \"name\": \"io.tervik.corvane.nmh\",\n  \"path\": \"" +
               (root_ / "bin" / "corvane-nmh").string() + "\",\n  \"type\": \"stdio\"\n}";
    }

    // Must stay declared before root_, whose initializer reads it; members are initialized in the
    // order of declaration.
    common::testing::TempDir temp_{"nmh"};
    std::filesystem::path root_ = temp_.path();
    NmhRegistration where_;
};

TEST(NmhOrigins, IdsAreTrimmedDeduplicatedAndKeptInOrder) {
    struct Case {
        std::string ids;
        std::vector<std::string> origins;
    };
    // The first row splits at its commas into five parts. The empty one and the second "bbbb" drop
    // out, and the rest keep the order of their first appearance: bbbb, aaaa, cccc. The last row
    // pins the built-in list, so a change to that constant has to be made here too.
    const Case cases[] = {
        {" bbbb , aaaa,,bbbb ,\tcccc\t",
         {"chrome-extension://bbbb/", "chrome-extension://aaaa/", "chrome-extension://cccc/"}},
        {"", {}},
        {" , ,", {}},
        {std::string(kBuiltInExtensionIds),
         {"chrome-extension://cmhkofehndmgoafgpjgoljmohmakgkgl/",
          "chrome-extension://okdliefoambklplpaccogoophhiomfke/",
          "chrome-extension://khhlopmlcpaojpghhafiaibehloejlfc/"}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_extension_origins(c.ids), c.origins) << c.ids;
    EXPECT_TRUE(get_nmh_manifest_paths(std::nullopt).empty());
    EXPECT_EQ(get_nmh_manifest_paths(std::filesystem::path("/h")).size(), 3u);
}

TEST_F(NmhRegister, WritesEachManifestOnceAndOnlyWhenItsContentChanged) {
    common::LogCapture logs;
    ensure_nmh_registered(where_);
    const std::string text = read_file(chrome());
    EXPECT_EQ(text,
              expected("    \"chrome-extension://aaaa/\",\n    \"chrome-extension://bbbb/\""));
    for (const auto& path : get_nmh_manifest_paths(where_.home)) {
        EXPECT_EQ(read_file(path), text) << path;
        EXPECT_TRUE(logs.contains(common::LogLevel::Info,
                                  "NMH manifest registered at \"" + path.string() + "\""));
    }

    // The same content in another form is left alone; a changed one is replaced.
    logs.clear();
    // The same keys and values in another order and without the whitespace. Finding this exact
    // text afterwards shows that the comparison is made on the parsed JSON and that the file was
    // not rewritten.
    const std::string reordered =
        R"({"type":"stdio","path":")" + (root_ / "bin" / "corvane-nmh").string() +
        R"(","name":"io.tervik.corvane.nmh","description":"Corvane Password Manager Native )"
        R"(Messaging Host","allowed_origins":["chrome-extension://aaaa/","chrome-extension://bbbb/"]})";
    write_file(chrome(), reordered);
    const auto edge = get_nmh_manifest_paths(where_.home)[2];
    // Content that does not parse counts as changed, so it is replaced instead of stopping the
    // registration.
    write_file(edge, "not json");
    ensure_nmh_registered(where_);
    EXPECT_EQ(read_file(chrome()), reordered);
    EXPECT_TRUE(logs.contains(common::LogLevel::Debug,
                              "NMH manifest up-to-date at \"" + chrome().string() + "\""));
    EXPECT_EQ(read_file(edge), text);

    // The new ids replace the old list; aaaa and bbbb are not carried over from the file on disk.
    where_.extension_ids = "cccc";
    ensure_nmh_registered(where_);
    EXPECT_EQ(read_file(chrome()), expected("    \"chrome-extension://cccc/\""));
}

TEST_F(NmhRegister, NothingIsWrittenWithoutOriginsOrHost) {
    common::LogCapture logs;
    // An empty list is not the same as an absent one: this stops at the origins, while the reset
    // below gets past them and on to the check for the host.
    where_.extension_ids = "";
    ensure_nmh_registered(where_);
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                              "No extension origins resolved; skipping NMH registration"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "home/.config"));

    where_.extension_ids.reset();
    std::filesystem::remove(root_ / "bin" / "corvane-nmh");
    ensure_nmh_registered(where_);
    EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "NMH binary not found at \"" +
                                                          (root_ / "bin" / "corvane-nmh").string() +
                                                          "\", skipping registration"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "home/.config"));

    // The host is still missing at this point, yet the absent home is what gets reported.
    where_.home.reset();
    ensure_nmh_registered(where_);
    EXPECT_TRUE(
        logs.contains(common::LogLevel::Warn, "No supported browser NMH manifest paths found"));
}

TEST_F(NmhRegister, AFolderThatCannotBeMadeSkipsOnlyItsBrowser) {
    common::LogCapture logs;
    std::filesystem::create_directories(root_ / "home/.config");
    // A regular file in the way makes creating a folder below it fail even for root, which a
    // folder without write permission would not.
    write_file(root_ / "home/.config/microsoft-edge", "a file where the folder belongs");
    ensure_nmh_registered(where_);
    EXPECT_TRUE(std::filesystem::exists(chrome()));
    // Only the start of the message is compared, because what follows the colon is the reason for
    // the failure.
    EXPECT_TRUE(logs.contains_substring(
        "Failed to create NMH directory \"" +
        (root_ / "home/.config/microsoft-edge/NativeMessagingHosts").string() + "\": "));
}

TEST(ExtensionConnection, RecentForTwoMinutesAfterTheLastAcceptedRequest) {
    struct Case {
        std::uint64_t last_seen;
        std::optional<std::uint64_t> now;
        bool recent;
    };
    // The limit is inclusive: 1120 - 1000 = 120 seconds is still recent, 121 is not. A clock that
    // reads earlier than the last request, 900 against 1000, must count as recent, though a plain
    // unsigned subtraction would wrap to a huge age. A clock that gives no time counts as recent
    // too.
    const Case cases[] = {
        {0, 1000, false},    {1000, 1000, true}, {1000, 1120, true},
        {1000, 1121, false}, {1000, 900, true},  {1000, std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recently_connected(c.last_seen, c.now), c.recent) << c.last_seen;
}

}  // namespace bridge_nmh_test
}  // namespace
}  // namespace corvane::desktop::bridge
