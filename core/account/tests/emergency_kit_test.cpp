// The emergency kit document, read back with real PDF readers and a QR decoder, and the
// kit of an account over the account context (its file and its Secret Key source).
#include "core/account/emergency_kit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/account/account_store.hpp"
#include "core/account/tests/account_fixture.hpp"

namespace corvane::core::account {
namespace {
namespace emergency_kit_test {

// The key holds only letters, digits and hyphens, so it reads the same in the percent-encoded
// link, in a PDF string and in extracted text. The expected strings below can therefore spell it
// out unchanged.
constexpr std::string_view kSecretKey = "A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34";
// All three costs differ from the defaults (65536, 3 and 4, as the first link test spells them
// out), so a kit that ignored the costs it was given would not match.
const crypto::KdfParams kParams{.memory_kb = 131072, .iterations = 4, .parallelism = 2};

// The size is passed along, so the binary bytes of the PDF header, or a NUL, do not cut the copy
// short.
std::string text_of(const common::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The piece after the last newline is always kept, even when empty: "" gives one empty line and
// "a\n" gives "a" and "".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // On the last line end is npos, so the count is far too large; substr cuts it to what is
        // left of the text.
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// The content stream between "stream\n" and "\nendstream", as the /Length names it.
std::string stream_of(const std::string& pdf) {
    // The marker is ten bytes long, which is the 10 added and subtracted below. Starting at ">>"
    // ties it to the end of the stream's dictionary.
    const std::size_t begin = pdf.find(">>\nstream\n");
    const std::size_t end = pdf.find("\nendstream\n");
    // With a marker missing the result is empty, so the searches and line counts of the tests fail
    // instead of reading from a wrong position.
    if (begin == std::string::npos || end == std::string::npos) return {};
    return pdf.substr(begin + 10, end - begin - 10);
}

// A status of -1 means that the command could not be started or did not exit by itself, for
// example after a signal. Checks against 0 fail in both cases.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A path as one word of a shell command (the tests' paths hold no single quote).
std::string shell_word(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a reader on files of the test's own folder.
ToolRun run_tool(const std::string& command, const std::filesystem::path& dir) {
    // popen hands back one stream only, so the error output goes through a file. The shell's ">"
    // empties that file first, which keeps the messages of an earlier run out of this one.
    const auto err_path = dir / "stderr.txt";
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>" + shell_word(err_path)).c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    // pclose waits for the command to end. Reading stderr.txt before this call could miss its last
    // messages.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(err_path);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

// The QR code as a phone sees it: the page rendered, then decoded.
std::string scan_qr(const std::filesystem::path& pdf, const std::filesystem::path& dir) {
    // The name has no extension because pdftoppm adds ".png" itself; the decoder and the removal
    // below add it by hand.
    const auto image = dir / "page";
    const ToolRun render = run_tool(std::string(CORVANE_PDFTOPPM) + " -r 150 -png -singlefile " +
                                        shell_word(pdf) + " " + shell_word(image),
                                    dir);
    EXPECT_EQ(render.status, 0) << render.err;
    // With --raw the decoder prints the data without the code type in front, and -q drops its
    // summary, so one closing newline is all that has to be taken off.
    const ToolRun decoded = run_tool(
        std::string(CORVANE_ZBARIMG) + " --raw -q " + shell_word(image.string() + ".png"), dir);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    std::string link = decoded.out;
    if (!link.empty() && link.back() == '\n') link.pop_back();
    // A test may scan several documents in the same folder. If the image stayed, a failed
    // rendering could be hidden by the page of the case before.
    std::filesystem::remove(image.string() + ".png");
    return link;
}

// A "Name:   value" line of pdfinfo's report, the value without the padding.
std::string info_field(const std::string& report, std::string_view name) {
    for (const std::string& line : split_lines(report)) {
        // The colon belongs to the match, so a name that is only the beginning of a longer field
        // name does not count.
        if (!line.starts_with(std::string(name) + ":")) continue;
        // The search starts behind the colon. For "Pages:   1" that is index 6, and the value is
        // found at index 9.
        const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    // An absent field gives "(no Pages)" rather than an empty string, so a failure tells it apart
    // from a field without a value.
    return "(no " + std::string(name) + ")";
}

class EmergencyKitDocument : public ::testing::Test {
protected:
    std::string build(std::string_view email, const crypto::KdfParams& kdf = kParams) {
        // The builder takes the link as an argument of its own. Making it here from the same
        // e-mail, key and costs keeps the printed text and the QR code in agreement.
        const auto link = restore_link(email, kSecretKey, kdf);
        auto pdf = build_emergency_kit_pdf(email, kSecretKey, kdf, link, clock_->now());
        // A failed build is recorded but does not end the test. The empty string returned then
        // makes the later content checks fail without touching a missing value.
        EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error().message());
        return pdf ? text_of(*pdf) : std::string();
    }

    std::filesystem::path save(const std::string& pdf, std::string_view name = "kit.pdf") {
        const auto path = dir_ / name;
        // Binary mode keeps every byte where the cross-reference table says it is. The unnamed
        // stream is closed at the end of the statement, so the file is complete before a reader
        // opens it.
        std::ofstream(path, std::ios::binary) << pdf;
        return path;
    }

    std::string scan(const std::filesystem::path& pdf) { return scan_qr(pdf, dir_); }

    // This instant is 2023-11-14T22:13:20 UTC, the time the "Generated" line is compared with.
    std::shared_ptr<common::FakeClock> clock_ =
        std::make_shared<common::FakeClock>(common::Timestamp{1'700'000'000, 0});
    // Must stay declared before dir_, whose initializer asks it for the path.
    common::testing::TempDir temp_{"kit"};
    std::filesystem::path dir_ = temp_.path();
};

TEST(EmergencyKitLink, UrlEncodeKeepsOnlyTheUnreservedCharacters) {
    // A space must become %20 and a plus sign %2B, so neither can be taken for the other when the
    // link is read. The last input carries its length because it begins with a NUL, which would
    // otherwise end it at once.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"Az09-._~", "Az09-._~"},
        {"ada lovelace@example.com", "ada%20lovelace%40example.com"},
        {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
        {"zo\xC3\xAB", "zo%C3%AB"},     // two-byte letter, byte by byte
        {"\xE4\xBE\x8B", "%E4%BE%8B"},  // three bytes
        {std::string_view("\x00\x7F", 2), "%00%7F"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in).view(), out) << in;

    EXPECT_EQ(restore_link("ada@example.com", kSecretKey, {}).view(),
              "corvane://restore?email=ada%40example.com&sk=A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34"
              "&kdf_mem=65536&kdf_iter=3&kdf_par=4");
    // The key goes through the same encoding as the e-mail: "A3 x" comes out as "A3%20x".
    EXPECT_EQ(restore_link("a b", "A3 x", kParams).view(),
              "corvane://restore?email=a%20b&sk=A3%20x&kdf_mem=131072&kdf_iter=4&kdf_par=2");
}

TEST(EmergencyKitOps, TextLinesEscapeAndReplaceWhatTheFontCannotShow) {
    // Parentheses delimit a PDF string and the backslash escapes in it, so these three get a
    // backslash in front. Space and "~" are the two ends of the printable ASCII range and pass
    // unchanged.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"a(b)c", "a\\(b\\)c"},
        {"back\\slash", "back\\\\slash"},
        {"zo\xC3\xAB@\xE4\xBE\x8B.jp", "zo?@?.jp"},  // one "?" per character, not per byte
        {"\xF0\x9F\x94\x91 key", "? key"},
        {"tab\there\x7F", "tab?here?"},
        {"\xC3", "?"},  // a cut character
        {" ~", " ~"},
    };
    for (const auto& [in, escaped] : cases) {
        PdfOps ops;
        // The last argument is measured from the top of the page, while PDF counts from the
        // bottom: 841.89 - 212 = 629.89.
        ops.text(kFontMono, in, 15.0f, 65.0f, 212.0f);
        ASSERT_EQ(ops.lines().size(), 1u);
        EXPECT_EQ(ops.lines()[0].view(),
                  "BT /F3 15.0 Tf 65.00 629.89 Td (" + std::string(escaped) + ") Tj ET")
            << in;
    }
    PdfOps ops;
    ops.text(kFontRegular, "x", 9.5f, 229.0f, 324.0f);
    // The arguments are top, height and line width. The lower edge is 841.89 - 168 - 58 = 615.89,
    // and the width is that of the page less a margin of 57 on both sides, 595.28 - 114 = 481.28.
    ops.rect_stroke(168.0f, 58.0f, 0.8f);
    ops.stroke_colour(kGrey);
    // Operators are joined by newlines, with none after the last one.
    EXPECT_EQ(ops.stream().view(),
              "BT /F1 9.5 Tf 229.00 517.89 Td (x) Tj ET\n"
              "0.80 w 57.00 615.89 481.28 58.00 re S\n"
              "0.45 0.45 0.48 RG");
}

TEST(EmergencyKitOps, QrModulesFillTheSquareWithOverlap) {
    // Only the two corner modules of a 41-module code are dark.
    std::vector<std::uint8_t> matrix(41 * 41, 0);
    // The matrix is stored row by row, so the first and last elements are the top-left and
    // bottom-right modules.
    matrix.front() = 1;
    matrix.back() = 0xC1;  // bits above bit 0 say which pattern a module belongs to
    matrix[41] = 0xC0;     // light, whatever the other bits say
    PdfOps ops;
    // The square is 150 points wide, from x = 57 and y = 391.89. One module takes 150 / 41 = 3.66
    // points and is drawn 0.35 larger, hence 4.01. The last column starts at 57 + 40 * 3.6585 =
    // 203.34.
    draw_qr_modules(ops, 41, matrix);
    ASSERT_EQ(ops.lines().size(), 2u);
    EXPECT_EQ(ops.lines()[0].view(), "57.00 538.23 4.01 4.01 re f");
    EXPECT_EQ(ops.lines()[1].view(), "203.34 391.89 4.01 4.01 re f");

    PdfOps small;
    // Dark modules off the diagonal show that rows and columns are not swapped: index 1 lands at
    // the top right, index 2 at the bottom left.
    draw_qr_modules(small, 2, std::vector<std::uint8_t>{0, 1, 1, 0});
    EXPECT_EQ(small.stream().view(),
              "132.00 466.89 75.35 75.35 re f\n57.00 391.89 75.35 75.35 re f");
}

TEST_F(EmergencyKitDocument, StreamFollowsTheLayoutLineByLine) {
    // The quarter second shows up as ".250" in the footer. The reader test below uses a whole
    // second and expects no fraction.
    clock_->set({1'700'000'000, 250'000'000});
    const std::string pdf = build("ada@example.com");
    const std::vector<std::string> lines = split_lines(stream_of(pdf));

    // Lower-case "rg" sets the colour of text and filled modules, upper-case "RG" that of box
    // outlines, so the two do not replace each other. The closing black "rg" is the one the QR
    // modules are drawn with.
    const std::vector<std::string> head = {
        "0.14 0.39 0.92 rg",
        "BT /F2 24.0 Tf 57.00 767.89 Td (Corvane Emergency Kit) Tj ET",
        "0.45 0.45 0.48 rg",
        "BT /F1 10.0 Tf 57.00 749.89 Td (Keep this document in a secure physical location.) Tj ET",
        "0.45 0.45 0.48 rg",
        "BT /F2 9.0 Tf 57.00 709.89 Td (EMAIL) Tj ET",
        "0.00 0.00 0.00 rg",
        "BT /F1 13.0 Tf 57.00 692.89 Td (ada@example.com) Tj ET",
        "0.14 0.39 0.92 RG",
        "0.80 w 57.00 615.89 481.28 58.00 re S",
        "0.45 0.45 0.48 rg",
        "BT /F2 9.0 Tf 65.00 657.89 Td (SECRET KEY) Tj ET",
        "0.00 0.00 0.00 rg",
        "BT /F3 15.0 Tf 65.00 629.89 Td (A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34) Tj ET",
        "0.45 0.45 0.48 rg",
        "BT /F2 9.0 Tf 57.00 579.89 Td (ENCRYPTION SETTINGS NEEDED TO UNLOCK \\(NOTHING TO "
        "MEMORIZE\\)) Tj ET",
        "0.00 0.00 0.00 rg",
        "BT /F3 11.0 Tf 57.00 562.89 Td (memory = 131072 KiB    iterations = 4    parallelism = "
        "2) Tj ET",
        "0.00 0.00 0.00 rg",
    };
    // The first grey setting ends the black of the modules and holds for all three lines beside
    // the code. A module left black or a line left out shifts this block, and the comparison
    // fails.
    const std::vector<std::string> tail = {
        "0.45 0.45 0.48 rg",
        "BT /F1 9.5 Tf 229.00 517.89 Td (Scan to auto-fill setup on a new device.) Tj ET",
        "BT /F1 9.5 Tf 229.00 501.89 Td (Contains: email, Secret Key, encryption settings.) Tj ET",
        "BT /F1 9.5 Tf 229.00 485.89 Td (Requires master password to unlock.) Tj ET",
        "0.14 0.39 0.92 rg",
        "BT /F2 10.0 Tf 57.00 311.89 Td (Reminder) Tj ET",
        "0.00 0.00 0.00 rg",
        "BT /F1 9.5 Tf 57.00 291.89 Td (- Your master password is NOT printed here. Write it "
        "below in pen, by hand.) Tj ET",
        "BT /F1 9.5 Tf 57.00 275.89 Td (- Without both this Secret Key and your master password, "
        "nobody can open your vault.) Tj ET",
        "BT /F1 9.5 Tf 57.00 259.89 Td (- Store this sheet in a safe, a safety deposit box, or "
        "with a trusted person.) Tj ET",
        "BT /F1 9.5 Tf 57.00 243.89 Td (- Anyone who photographs this page can see your Secret "
        "Key. Do not share it.) Tj ET",
        "0.45 0.45 0.48 rg",
        "BT /F2 8.5 Tf 57.00 201.89 Td (MASTER PASSWORD \\(write by hand\\)) Tj ET",
        "0.45 0.45 0.48 RG",
        "0.50 w 57.00 171.89 481.28 24.00 re S",
        "0.45 0.45 0.48 rg",
        "BT /F1 8.0 Tf 57.00 18.00 Td (Generated: 2023-11-14T22:13:20.250+00:00) Tj ET",
    };
    // Has to hold before the two iterators are formed: with fewer lines they would leave the
    // vector or cross each other. Being strict, it also leaves at least one line between them.
    ASSERT_GT(lines.size(), head.size() + tail.size());
    const auto head_end = lines.begin() + static_cast<std::ptrdiff_t>(head.size());
    const auto tail_begin = lines.end() - static_cast<std::ptrdiff_t>(tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), head_end), head);
    EXPECT_EQ(std::vector<std::string>(tail_begin, lines.end()), tail);

    // Between them only QR modules, inside the square (with their overlap), the first one
    // the top-left corner of the finder pattern.
    const std::vector<std::string> modules(head_end, tail_begin);
    ASSERT_FALSE(modules.empty());
    EXPECT_TRUE(modules.front().starts_with("57.00 ")) << modules.front();
    for (const std::string& m : modules) {
        float x = 0, y = 0, w = 0, h = 0;
        char tail_text[8] = {};
        // The last conversion takes up to seven characters and leaves room for the terminator.
        // Anything following "re f" on the line is read too and fails the comparison.
        ASSERT_EQ(std::sscanf(m.c_str(), "%f %f %f %f %7[^\n]", &x, &y, &w, &h, tail_text), 5) << m;
        EXPECT_STREQ(tail_text, "re f");
        EXPECT_EQ(w, h);
        EXPECT_GE(x, 57.0f);
        // The right edge plus overlap is 57 + 150 + 0.35 = 207.35. The extra 0.01 allows for
        // numbers rounded to two decimals, and the upper limit of y + h below is made the same
        // way.
        EXPECT_LE(x + w, 207.36f) << m;
        EXPECT_GE(y, 391.89f);
        EXPECT_LE(y + h, 542.25f) << m;
    }
    // Nothing of the master password is printed: the box is empty.
    EXPECT_EQ(pdf.find("Master password:"), std::string::npos);
}

TEST_F(EmergencyKitDocument, ObjectsAndCrossReferenceOffsetsAreExact) {
    const std::string pdf = build("ada@example.com");
    // The second header line is a comment of bytes above 127, which marks the file as binary for
    // programs that would otherwise treat it as text.
    ASSERT_TRUE(pdf.starts_with(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n")));

    const std::string stream = stream_of(pdf);
    EXPECT_NE(pdf.find("7 0 obj\n<< /Length " + std::to_string(stream.size()) + " >>\nstream\n"),
              std::string::npos);

    // startxref names the first letter of "xref".
    const std::string trailer_start = "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n";
    const std::size_t trailer = pdf.rfind(trailer_start);
    ASSERT_NE(trailer, std::string::npos);
    ASSERT_TRUE(pdf.ends_with("\n%%EOF\n"));
    const std::size_t number_at = trailer + trailer_start.size();
    // The 7 is the length of "\n%%EOF\n", so only the digits between "startxref" and the end
    // marker are converted.
    const std::size_t xref = std::stoul(pdf.substr(number_at, pdf.size() - 7 - number_at));
    // The 29 bytes are "xref\n" (5), "0 8\n" (4) and the 20-byte entry of object 0, which heads
    // the list of free objects.
    ASSERT_EQ(pdf.compare(xref, 29, "xref\n0 8\n0000000000 65535 f \n"), 0);
    // Seven entries of 20 bytes, then the trailer.
    const std::size_t entries = xref + 29;
    ASSERT_EQ(entries + 7 * 20, trailer);

    std::size_t previous_end = 15;  // the header's length
    for (int object = 1; object <= 7; ++object) {
        const std::string entry =
            pdf.substr(entries + static_cast<std::size_t>(object - 1) * 20, 20);
        // An entry is ten digits of offset, a space, five digits of generation, a space, "n", and
        // a space with a newline. Readers find an entry by multiplying, so each must be exactly 20
        // bytes.
        ASSERT_EQ(entry.substr(10), " 00000 n \n") << entry;
        const std::size_t offset = std::stoul(entry.substr(0, 10));
        // Each object starts where the one before ended, at the first digit of its line.
        EXPECT_EQ(offset, previous_end) << "object " << object;
        const std::string head = std::to_string(object) + " 0 obj\n";
        ASSERT_EQ(pdf.compare(offset, head.size(), head), 0) << "object " << object;
        // Searching from the object's own offset finds its own end; the marker is 8 bytes long,
        // which gives the place where the next object must begin.
        const std::size_t end = pdf.find("\nendobj\n", offset);
        ASSERT_NE(end, std::string::npos);
        previous_end = end + 8;
    }
    // The table follows the last object directly, with no bytes between them that no entry
    // accounts for.
    EXPECT_EQ(previous_end, xref);

    const std::string catalog = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    EXPECT_EQ(pdf.compare(15, catalog.size(), catalog), 0);
    EXPECT_NE(pdf.find("6 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold >>\n"),
              std::string::npos);
}

TEST_F(EmergencyKitDocument, ReadersFindTheAccountFactsAndTheQrGivesTheRestoreLink) {
    struct Case {
        std::string_view email;
        std::string_view shown_in_stream;  // as the text line holds it
        std::string_view extracted;        // as a reader gets it back
        crypto::KdfParams kdf;
    };
    // In the last case the page can show only "?" for three letters, while the QR code must still
    // return the full address. The first case uses the default costs.
    const Case cases[] = {
        {"ada@example.com", "ada@example.com", "ada@example.com", {}},
        {"a(b)\\c@example.com", "a\\(b\\)\\\\c@example.com", "a(b)\\c@example.com", kParams},
        {"zo\xC3\xAB@\xE4\xBE\x8B\xE3\x81\x88.jp", "zo?@??.jp", "zo?@??.jp", kParams},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        const std::string pdf = build(c.email, c.kdf);
        EXPECT_NE(stream_of(pdf).find("BT /F1 13.0 Tf 57.00 692.89 Td (" +
                                      std::string(c.shown_in_stream) + ") Tj ET"),
                  std::string::npos);
        const auto path = save(pdf);

        // The readers take the file as it is: no repair of the cross-reference table.
        const ToolRun info = run_tool(std::string(CORVANE_PDFINFO) + " " + shell_word(path), dir_);
        EXPECT_EQ(info.status, 0);
        // Poppler's tools can complain about a damaged file and still exit with 0, so the error
        // output has to be empty as well.
        EXPECT_EQ(info.err, "");
        EXPECT_EQ(info_field(info.out, "Pages"), "1");
        EXPECT_EQ(info_field(info.out, "PDF version"), "1.4");
        EXPECT_EQ(info_field(info.out, "Page size"), "595.28 x 841.89 pts (A4)");

        const ToolRun text =
            run_tool(std::string(CORVANE_PDFTOTEXT) + " -raw " + shell_word(path) + " -", dir_);
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        for (const std::string& expected :
             {std::string(c.extracted), std::string(kSecretKey),
              "memory = " + std::to_string(c.kdf.memory_kb) +
                  " KiB iterations = " + std::to_string(c.kdf.iterations) +
                  " parallelism = " + std::to_string(c.kdf.parallelism),
              std::string("ENCRYPTION SETTINGS NEEDED TO UNLOCK (NOTHING TO MEMORIZE)"),
              std::string("MASTER PASSWORD (write by hand)"),
              std::string("Generated: 2023-11-14T22:13:20+00:00")}) {
            // pdftotext gives a run of spaces back as one.
            std::string flat;
            // Only spaces are merged and newlines stay, so each expected text must come back on
            // one line.
            for (const char ch : text.out) {
                if (ch == ' ' && !flat.empty() && flat.back() == ' ') continue;
                flat.push_back(ch);
            }
            EXPECT_NE(flat.find(expected), std::string::npos) << expected << "\n" << text.out;
        }

        // The QR code carries the link with the letters percent-encoded byte by byte.
        EXPECT_EQ(scan(path), restore_link(c.email, kSecretKey, c.kdf).view());
    }
}

TEST_F(EmergencyKitDocument, ALinkNoQrCodeCanHoldGivesNoDocument) {
    // The first link has 24 + 2400 = 2424 bytes. The second needs its length of 27, since the NUL
    // would otherwise end it after "email=a" and leave a link that can be encoded.
    const std::pair<std::string, std::string_view> cases[] = {
        // More than the 2331 bytes of the largest code at level M.
        {"corvane://restore?email=" + std::string(2400, 'a'), "QR encode: input data is too large"},
        {std::string("corvane://restore?email=a\0b", 27), "QR encode: the link holds a NUL byte"},
    };
    for (const auto& [link, message] : cases) {
        auto pdf =
            build_emergency_kit_pdf("a@example.com", kSecretKey, kParams, link, clock_->now());
        ASSERT_FALSE(pdf);
        EXPECT_EQ(pdf.error(), CoreError::other(std::string(message)));
    }
}

// What the kit prints of an account: its file's e-mail and settings, and its Secret Key
// from the keychain or, failing that, the one held for this session only.
TEST(AccountEmergencyKit, PrintsTheAccountsFactsOrSaysWhatIsMissing) {
    testing::Device device("kit");
    // An ASSERT inside the lambda leaves the lambda only, so the steps after a failed expectation
    // still run.
    const auto expect_error = [&](CoreError::Kind kind, std::string_view message_start) {
        auto pdf = account_emergency_kit_pdf(device.context);
        ASSERT_FALSE(pdf);
        EXPECT_EQ(pdf.error().kind(), kind) << pdf.error().message();
        EXPECT_TRUE(pdf.error().message().starts_with(message_start)) << pdf.error().message();
    };
    expect_error(CoreError::Kind::Other, "Read account metadata: ");
    // An output stream does not create folders, so the broken account file below needs this one to
    // exist.
    std::filesystem::create_directories(device.context.data_dir);
    std::ofstream(device.context.data_dir / "account.json") << "{";
    expect_error(CoreError::Kind::Other, "Parse account metadata: ");
    AccountMeta meta;
    meta.email = "ada@example.com";
    meta.kdf_params = kParams;
    meta.created_at = "2024-05-01T08:15:30+00:00";
    // From here on the file reads and parses, so the next error can only come from the missing
    // key.
    ASSERT_TRUE(device.store().save(meta));
    expect_error(CoreError::Kind::SecretKeyNotFound, kSecretKeyMissingForKit);

    // A keychain that cannot answer holds no key; one held for another session is not
    // this one's.
    ASSERT_TRUE(device.keys->store("ada@example.com", kSecretKey));
    // The key was stored just before, so the error below comes from the keychain's failure and not
    // from an empty one.
    device.keys->fail_with("The collection is locked");
    expect_error(CoreError::Kind::SecretKeyNotFound, kSecretKeyMissingForKit);
    const std::uint64_t generation = device.context.session->generation();
    device.keys->hold("ada@example.com", generation + 1, common::SecretString(kSecretKey));
    expect_error(CoreError::Kind::SecretKeyNotFound, kSecretKeyMissingForKit);
    device.keys->hold("ada@example.com", generation, common::SecretString(kSecretKey));
    // The order matters: in the first pass the keychain still fails and the key held for this
    // session must answer. The second pass clears the failure.
    for (const bool keychain_answers : {false, true}) {
        if (keychain_answers) device.keys->fail_with(std::nullopt);
        auto pdf = account_emergency_kit_pdf(device.context);
        ASSERT_TRUE(pdf) << pdf.error().message();
        const std::string stream = stream_of(text_of(*pdf));
        // The parentheses are those of the PDF string, so the match covers a whole printed text
        // and not a part of a longer one.
        EXPECT_NE(stream.find("(ada@example.com)"), std::string::npos);
        EXPECT_NE(stream.find("(A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34)"), std::string::npos);
        EXPECT_NE(stream.find("(memory = 131072 KiB    iterations = 4    parallelism = 2)"),
                  std::string::npos);
    }
}

// The record the settings show: the account file's e-mail, the Secret Key the lookup
// answers or the note that this device holds none, and the time it was made.
TEST(EmergencyKitRecord, ShowsTheSecretKeyOrSaysItIsNotHere) {
    const common::FakeClock clock(common::Timestamp{1'700'000'000, 0});
    testing::Device device("record");
    // Reports a failure if called at all: without an account file there is no e-mail to look a key
    // up for, so the record must stop before the lookup.
    const SecretKeyLookup never =
        [](std::string_view) -> std::expected<std::optional<common::SecretString>, std::string> {
        ADD_FAILURE() << "keychain read without an account";
        return std::nullopt;
    };
    auto missing = emergency_kit_record(device.store(), never, clock.now());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("Read account metadata: "));

    AccountMeta meta;
    meta.email = "ada@example.com";
    meta.kdf_params = kParams;
    meta.created_at = "2024-05-01T08:15:30+00:00";
    ASSERT_TRUE(device.store().save(meta));
    // A string of its own, because the view passed to the lookup need not outlive the call.
    std::string asked;
    auto kit = emergency_kit_record(
        device.store(),
        [&](std::string_view email)
            -> std::expected<std::optional<common::SecretString>, std::string> {
            asked = email;
            return common::SecretString(kSecretKey);
        },
        clock.now());
    ASSERT_TRUE(kit) << kit.error().message();
    EXPECT_EQ(asked, "ada@example.com");
    // The time is the clock's, 2023-11-14, and not the account's own created_at of 2024-05-01.
    EXPECT_EQ(std::string(common::json::write_secret(*kit).view()),
              R"({"created_at":"2023-11-14T22:13:20+00:00","email":"ada@example.com",)"
              R"("secret_key_display":"A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34"})");
    // A lookup that finds nothing still gives a record, with a note in place of the key. The PDF,
    // by contrast, is refused with SecretKeyNotFound.
    kit = emergency_kit_record(
        device.store(),
        [](std::string_view) -> std::expected<std::optional<common::SecretString>, std::string> {
            return std::nullopt;
        },
        clock.now());
    ASSERT_TRUE(kit);
    EXPECT_EQ(kit->secret_key_display.view(), kSecretKeyNotStored);
    // A lookup that fails is not taken for a missing key here: its text comes back unchanged as
    // the error. The PDF path above treats a failing keychain as one without the key.
    kit = emergency_kit_record(
        device.store(),
        [](std::string_view) -> std::expected<std::optional<common::SecretString>, std::string> {
            return std::unexpected(std::string("Invalid UTF-8 in Keychain: at index 3"));
        },
        clock.now());
    ASSERT_FALSE(kit);
    EXPECT_EQ(kit.error(), CoreError::other("Invalid UTF-8 in Keychain: at index 3"));
}

}  // namespace emergency_kit_test
}  // namespace
}  // namespace corvane::core::account
