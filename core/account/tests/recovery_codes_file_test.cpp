// The file of a second factor's recovery codes: only ten well-formed codes are written,
// under their header, owner-only, replacing what was there in one step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/account/account_security.hpp"
#include "core/account/tests/account_fixture.hpp"

namespace corvane::core::account {
namespace {
namespace recovery_codes_file_test {

// Binary mode keeps line endings as stored, so comparisons are byte for byte. A file that cannot
// be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<common::SecretString> codes_from(std::vector<std::string> texts) {
    std::vector<common::SecretString> codes;
    for (const std::string& text : texts) codes.emplace_back(text);
    return codes;
}

TEST(RecoveryCodesFile, OnlyTenWellFormedCodesAreWrittenOwnerOnly) {
    common::testing::TempDir dir("codes");
    const auto file = dir.path() / "codes.txt";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the mode is changed.
    std::ofstream(file) << "old content";
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    std::vector<std::string> codes;
    // Gives ten codes of ten characters, from AAAAAAAAA2 to JJJJJJJJJ2.
    for (char c = 'A'; c < 'K'; ++c) codes.push_back(std::string(9, c) + "2");
    const auto with_first = [&](std::string first) {
        auto list = codes;
        list[0] = std::move(first);
        return list;
    };
    auto nine = codes;
    nine.pop_back();
    auto eleven = codes;
    eleven.push_back("ABCDEFGHIJ");
    // Each list breaks one rule. The first two have the wrong count. The next four keep the length
    // of ten and fail on a character: lower case, hyphen, space or the digit 1. The last has
    // eleven characters.
    for (const auto& list :
         {nine, eleven, with_first("abcdefghij"), with_first("ABCDE-FGHI"),
          with_first("ABCDE FGHI"), with_first("ABCDEFGHI1"), with_first("ABCDEFGHIJK")}) {
        auto written = write_recovery_codes(file.string(), codes_from(list));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), CoreError::invalid_argument("Invalid 2FA recovery codes"));
    }
    // Seven refusals have left the old text whole, so the codes are checked before the file is
    // touched.
    EXPECT_EQ(read_all(file), "old content");

    ASSERT_TRUE(write_recovery_codes(file.string(), codes_from(codes)));
    std::string expected =
        "Corvane \xE2\x80\x94 2FA recovery codes\n"
        "Each code replaces the second factor once. These codes do not decrypt your vault.\n"
        "Store outside your Corvane vault.\n\n";
    for (const auto& code : codes) expected += code + "\n";
    EXPECT_EQ(read_all(file), expected);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits. The file began as
    // 0644, so its old mode must not survive the replacement.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A missing folder is reported, not created. Only the prefix of the message is compared.
    auto missing = write_recovery_codes((dir.path() / "no-such-folder" / "codes.txt").string(),
                                        codes_from(codes));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Other);
    EXPECT_TRUE(missing.error().message().starts_with("Export: ")) << missing.error().message();
}

}  // namespace recovery_codes_file_test
}  // namespace
}  // namespace corvane::core::account
