/*
 * Exports an account's Emergency Kit through the command dispatcher and checks the file on disk,
 * the answer to the caller and the log. A successful export needs an unlocked session, account
 * metadata in the vault's folder, and a Secret Key from the keychain or one held in memory for the
 * current session. The page is checked as text in the PDF's content stream and as a QR code that
 * outside tools render and decode. The failure tests break one condition at a time, or choose a
 * path the writer refuses, and check that no kit appears.
 */
#include "desktop/commands/emergency_kit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/account_store.hpp"
#include "core/account/emergency_kit.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/services/deep_link.hpp"
#include "desktop/state/secret_key_item.hpp"
#include "desktop/testing/command_harness.hpp"

namespace corvane::desktop {
namespace {
namespace emergency_kit_test {

using testing::Result;

// Appears the same in the PDF text and in the link, since none of its characters needs escaping in
// either.
constexpr std::string_view kSecretKey = "A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34";
// 131072 KiB is 128 MiB. The three values differ from one another, so two swapped settings would
// show in the printed line and in the link.
const crypto::KdfParams kParams{.memory_kb = 131072, .iterations = 4, .parallelism = 2};

// The content stream between "stream\n" and "\nendstream", as the /Length names it.
std::string stream_of(const std::string& pdf) {
    // Both searches take the first match, so this reads the first stream of the file only.
    const std::size_t begin = pdf.find(">>\nstream\n");
    const std::size_t end = pdf.find("\nendstream\n");
    // An empty result makes the caller's search for a printed line fail, so a PDF without a stream
    // can't pass.
    if (begin == std::string::npos || end == std::string::npos) return {};
    // The opening marker is 10 characters long (2 for the brackets, 6 for the word, 2 line feeds),
    // so the text starts at begin + 10.
    return pdf.substr(begin + 10, end - begin - 10);
}

// A status of -1 means that the tool could not be started or did not exit by itself, for example
// when a signal ended it.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A path as one word of a shell command (the tests' paths hold no single quote).
std::string shell_word(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a reader on files of the test's own folder.
ToolRun run_tool(const std::string& command, const std::filesystem::path& dir) {
    // A pipe from popen carries standard output only, so the error text takes a detour through a
    // file, which each run overwrites.
    const auto err_path = dir / "stderr.txt";
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>" + shell_word(err_path)).c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    // Closing the pipe waits for the command to end, so the error file is complete when it is read
    // below.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(err_path);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

// The QR code as a phone sees it: the page rendered, then decoded.
std::string scan_qr(const std::filesystem::path& pdf, const std::filesystem::path& dir) {
    // The renderer adds the extension itself: given "page" it writes "page.png", the name used for
    // decoding and removal.
    const auto image = dir / "page";
    const ToolRun render = run_tool(std::string(CORVANE_PDFTOPPM) + " -r 150 -png -singlefile " +
                                        shell_word(pdf) + " " + shell_word(image),
                                    dir);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_EQ(render.status, 0) << render.err;
    const ToolRun decoded = run_tool(
        std::string(CORVANE_ZBARIMG) + " --raw -q " + shell_word(image.string() + ".png"), dir);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    std::string link = decoded.out;
    // The decoder ends its output with a line feed that is not part of the link.
    if (!link.empty() && link.back() == '\n') link.pop_back();
    std::filesystem::remove(image.string() + ".png");
    return link;
}

// Opened on a new device, the link the kit prints reaches the interface as it was printed.
TEST(EmergencyKitLink, TheRestoreLinkReachesTheInterfaceUnchanged) {
    // The address holds a two-byte UTF-8 letter, so the link is also tried with text outside
    // ASCII.
    const auto link = core::account::restore_link("zo\xC3\xAB@example.com", kSecretKey, kParams);
    EXPECT_EQ(normalize_deep_link(link.view()), std::string(link.view()));
}

// The command through the dispatcher, without a cloud account (the notice is tested against
// the service in tests/cloud/).
class EmergencyKitExport : public testing::CommandHarness {
protected:
    void save_account() {
        core::account::AccountMeta meta;
        meta.email = "ada@example.com";
        meta.kdf_params = kParams;
        meta.created_at = "2024-05-01T08:15:30+00:00";
        ASSERT_TRUE(core::account::AccountStore(dir_).save(meta));
    }
    // The path goes through the JSON writer, so characters special to JSON can't break the
    // arguments.
    Result export_to(const std::filesystem::path& path) {
        return run("export_emergency_kit_pdf",
                   common::json::dump(common::json::Value{{"path", path.string()}}));
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(EmergencyKitExport, WritesTheAccountsKitOwnerOnlyAndReplacesAFileThere) {
    unlock();
    save_account();
    ASSERT_TRUE(store_secret_key(*keychain_, "ada@example.com", kSecretKey));
    const auto target = dir_ / "Corvane Kit (copy).pdf";
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the export starts.
    std::ofstream(target) << "an older kit";
    // Moves the clock to a known second, which the activity check below expects: an export counts
    // as use and renews the auto-lock time.
    clock_->advance_to({1'700'000'100, 0});
    common::LogCapture log;

    const Result result = export_to(target);
    ASSERT_TRUE(result.ok()) << result.json;
    const std::string pdf = read(target);
    EXPECT_EQ(result.json, R"({"path":")" + target.string() + R"(","bytes_written":)" +
                               std::to_string(pdf.size()) + R"(,"server_notified":false})");
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    // The stored settings, not the defaults, are printed and carried by the link.
    const std::string stream = stream_of(pdf);
    EXPECT_NE(stream.find("(memory = 131072 KiB    iterations = 4    parallelism = 2)"),
              std::string::npos);
    EXPECT_NE(stream.find("(A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34)"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits, including setuid, setgid and
    // sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(state_->auto_lock()->last_activity_secs(), 1'700'000'100u);
    EXPECT_TRUE(log.contains(common::LogLevel::Info, "Emergency Kit exported (" +
                                                         std::to_string(pdf.size()) +
                                                         " bytes, server_notified=false)"));
    // Where the Secret Key now lies stays out of the log.
    EXPECT_FALSE(log.contains_substring("Corvane Kit"));
    // No temporary file of the writer is left beside the kit.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    // The tools get a folder of their own, made after the search for leftovers, so their image and
    // error file stay apart from the kit.
    std::filesystem::create_directory(dir_ / "scan");
    EXPECT_EQ(scan_qr(target, dir_ / "scan"),
              "corvane://restore?email=ada%40example.com&sk=A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34"
              "&kdf_mem=131072&kdf_iter=4&kdf_par=2");
}

TEST_F(EmergencyKitExport, WritesNothingWhenTheAccountOrItsSecretKeyIsMissing) {
    const auto target = dir_ / "kit.pdf";
    // Compares only the start of the message, as a system or parser description may follow. An
    // ASSERT in here leaves the lambda, not the test, so the later steps still run.
    const auto expect_error = [&](std::string_view code, std::string_view message_start) {
        const Result result = export_to(target);
        ASSERT_FALSE(result.ok());
        const auto error = result.value();
        EXPECT_EQ(error.at("code"), code) << result.json;
        EXPECT_TRUE(error.at("message").get<std::string>().starts_with(message_start))
            << result.json;
        EXPECT_FALSE(std::filesystem::exists(target));
    };
    constexpr std::string_view kNoKey =
        "SecretKey not found in Keychain \u2014 cannot export Emergency Kit";

    // From here each step removes the cause of the previous error, so the next check in the
    // command is the one that fails: lock, reading the metadata, parsing it, then finding the key.
    expect_error("session_locked", "vault is locked");
    unlock();
    expect_error("internal", "Read account metadata: ");
    std::ofstream(dir_ / "account.json") << "{";
    expect_error("internal", "Parse account metadata: ");
    save_account();
    expect_error("secret_key_not_found", kNoKey);
    // A keychain that cannot answer is no Secret Key either.
    ASSERT_TRUE(store_secret_key(*keychain_, "ada@example.com", kSecretKey));
    keychain_->fail_with("The collection is locked");
    expect_error("secret_key_not_found", kNoKey);
    // Ends the simulated failure, since the write below has to succeed.
    keychain_->fail_with(std::nullopt);
    // The byte 0xFF occurs nowhere in valid UTF-8. It is written straight to the keychain,
    // replacing the good key stored above.
    const std::uint8_t not_text[] = {'A', '3', 0xFF};
    ASSERT_TRUE(keychain_->write(os::kKeychainService, "ada@example.com", not_text, "x"));
    expect_error("internal", "Invalid UTF-8 in Keychain: ");
}

TEST_F(EmergencyKitExport, AKeyTheKeychainCouldNotKeepIsTakenFromThisSessionOnly) {
    unlock();
    save_account();
    keychain_->fail_with("Cannot create an item in a locked collection");
    const auto target = dir_ / "kit.pdf";
    // Held for an earlier session: not this one's key.
    state_->held_secret_key()->hold("ada@example.com", state_->session()->generation() + 1,
                                    common::SecretString(kSecretKey));
    Result result = export_to(target);
    EXPECT_EQ(result.value().at("code"), "secret_key_not_found") << result.json;
    EXPECT_FALSE(std::filesystem::exists(target));

    // Only the generation differs from the first attempt. The keychain still fails, so the key
    // printed in the kit must be the held one.
    state_->held_secret_key()->hold("ada@example.com", state_->session()->generation(),
                                    common::SecretString(kSecretKey));
    result = export_to(target);
    ASSERT_TRUE(result.ok()) << result.json;
    EXPECT_NE(stream_of(read(target)).find("(A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34)"),
              std::string::npos);
}

TEST_F(EmergencyKitExport, AWriteFailureIsInternalAndLeavesNoKit) {
    unlock();
    save_account();
    ASSERT_TRUE(store_secret_key(*keychain_, "ada@example.com", kSecretKey));
    std::filesystem::create_directory(dir_ / "folder");
    std::filesystem::create_symlink(dir_ / "elsewhere.pdf", dir_ / "link.pdf");
    // The first two paths are refused for what they are. The folder gets as far as the last step,
    // where a finished file can't take the place of a directory.
    const std::pair<std::filesystem::path, std::string_view> cases[] = {
        {dir_ / "missing" / "kit.pdf",
         "Write PDF failed: Export destination directory does not exist"},
        // A link could lead the kit to a place the user did not choose.
        {dir_ / "link.pdf", "Write PDF failed: Export destination is a symbolic link"},
        {dir_ / "folder", "Write PDF failed: Finalize export file: "},
    };
    for (const auto& [path, message] : cases) {
        const Result result = export_to(path);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.value().at("code"), "internal");
        EXPECT_TRUE(result.value().at("message").get<std::string>().starts_with(message))
            << result.json;
    }
    // The link pointed at a file that did not exist, so writing through it would have created that
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.pdf"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
}

}  // namespace emergency_kit_test
}  // namespace
}  // namespace corvane::desktop
