/*
 * Checks the reading of a 1PUX archive and the import of its contents, on ZIP archives built in
 * memory. The first tests hand archives to read_export_data and compare error texts, largely
 * through tables of Refusal cases that expect_refusals runs with read_error. The later tests wrap
 * an export.data text with archive_with, run import_1password_pux on it through import_data, and
 * compare folders, items, errors and warnings. The second block reopens the same unnamed
 * namespace, so it relies on the helpers defined before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/import/onepassword_pux.hpp"
#include "core/import/tests/onepux_archive.hpp"
#include "core/import/tests/zip_builder.hpp"

namespace corvane::core::import::onepassword_pux {
namespace {
namespace onepassword_pux_test {

using testing::ZipBuilder;
using testing::ZipEntry;

constexpr std::string_view kAttributes =
    R"({"version":3,"description":"1Password Unencrypted Export","createdAt":1700000000})";
constexpr std::string_view kEmptyData = R"({"accounts":[]})";

// Both entries are deflated, so tests built on this helper go through decompression as well. The
// view carries its length, so the data may contain zero bytes.
std::vector<std::uint8_t> archive_with(std::string_view data) {
    return ZipBuilder()
        .add_deflated("export.attributes", kAttributes)
        .add_deflated("export.data", data)
        .build();
}

// Success gives a text that no case expects, so an archive accepted by mistake shows up as a plain
// mismatch of strings.
std::string read_error(const std::vector<std::uint8_t>& archive) {
    auto read = read_export_data(archive);
    return read ? std::string("(read)") : read.error();
}

struct Refusal {
    const char* what;
    // A function and not the bytes, so an archive is built when its case comes up and freed before
    // the next; one of them is larger than 64 MiB.
    std::function<std::vector<std::uint8_t>()> archive;
    std::string error;  // a text ending in ": " stands for its prefix
};

void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        const std::string error = read_error(c.archive());
        // What follows the prefix is detail about the ZIP or JSON fault, which these tests leave
        // open.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(OnePuxArchiveTest, RefusesArchivesThatAreNoExport) {
    expect_refusals({
        {"empty", [] { return std::vector<std::uint8_t>{}; }, "1PUX file is empty"},
        {"not a ZIP archive",
         [] {
             return std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
         },
         "Invalid 1PUX ZIP archive: "},
        {"cut short",
         [] {
             auto bytes = archive_with(kEmptyData);
             // The end record closes a ZIP file and is at least 22 bytes long, so taking ten bytes
             // away leaves it incomplete.
             bytes.resize(bytes.size() - 10);
             return bytes;
         },
         "Invalid 1PUX ZIP archive: "},
        {"no export.data",
         [] { return ZipBuilder().add("export.attributes", kAttributes).build(); },
         "1PUX archive must contain exactly one export.data entry (found 0)"},
        {"capital E does not count",
         [] { return ZipBuilder().add("Export.data", kEmptyData).build(); },
         "1PUX archive must contain exactly one export.data entry (found 0)"},
        {"export.data in a folder does not count",
         [] { return ZipBuilder().add("backup/export.data", kEmptyData).build(); },
         "1PUX archive must contain exactly one export.data entry (found 0)"},
        {"attributes not JSON",
         [] {
             // The data entry is sound here, so the broken attributes alone refuse the archive.
             return ZipBuilder()
                 .add("export.attributes", "version 3")
                 .add("export.data", kEmptyData)
                 .build();
         },
         "Invalid 1PUX export.attributes JSON: "},
        {"data not JSON", [] { return archive_with("{\"accounts\":["); },
         "Invalid 1PUX export.data JSON: "},
        {"data not UTF-8", [] { return archive_with("{\"accounts\":[\"\xC3\"]}"); },
         "Invalid 1PUX export.data JSON: "},
        // An archive inside the archive is never opened: it is just not JSON.
        {"data is itself an archive",
         [] {
             const auto inner = archive_with(kEmptyData);
             return archive_with(std::string(inner.begin(), inner.end()));
         },
         "Invalid 1PUX export.data JSON: "},
        // Too short to hold the ZIP64 record its locator points at.
        {"a ZIP64 locator in a tiny archive",
         [] {
             // The 42 bytes are a ZIP64 locator of 20 and an end record of 22, with nothing before
             // them. The locator points at offset 30, and a ZIP64 end record takes at least 56
             // bytes, so it would reach to byte 86, far past the end.
             std::vector<std::uint8_t> bytes(42, 0);
             const std::uint8_t locator[] = {0x50, 0x4b, 0x06, 0x07};
             const std::uint8_t end[] = {0x50, 0x4b, 0x05, 0x06};
             const std::uint8_t record[] = {0x50, 0x4b, 0x06, 0x06};
             std::copy(std::begin(locator), std::end(locator), bytes.begin());
             bytes[8] = 30;  // the ZIP64 record's offset, inside the end record
             std::copy(std::begin(end), std::end(end), bytes.begin() + 20);
             // The signature does stand at the offset, so a check of the signature alone would
             // lead on to a read past the end.
             std::copy(std::begin(record), std::end(record), bytes.begin() + 30);
             return bytes;
         },
         "Invalid 1PUX ZIP archive: "},
        {"accounts an object", [] { return archive_with(R"({"accounts":{}})"); },
         "1PUX export.data does not contain an accounts array"},
        {"no accounts", [] { return archive_with(R"({"account":[]})"); },
         "1PUX export.data does not contain an accounts array"},
        {"root an array", [] { return archive_with(R"([{"accounts":[]}])"); },
         "1PUX export.data does not contain an accounts array"},
    });
}

TEST(OnePuxArchiveTest, RefusesRepeatedAndUnsafeEntryNames) {
    // Gives back a function that builds the archive, as Refusal wants it. The name is captured by
    // value because the parameter is gone by the time that function runs.
    const auto with_extra = [](std::string name) {
        return
            [name] { return ZipBuilder().add("export.data", kEmptyData).add(name, "x").build(); };
    };
    const std::string duplicate =
        "1PUX archive must contain exactly one export.data and no duplicate entry names";
    // Entries are counted from one, so the name added after export.data is entry 2. The message
    // gives the number and not the name itself.
    const std::string unsafe =
        R"(Invalid 1PUX entry name: entry 2 is an absolute path or has a ".." component)";
    expect_refusals({
        {"two export.data",
         [] {
             return ZipBuilder().add("export.data", kEmptyData).add("export.data", "{}").build();
         },
         duplicate},
        {"two other entries of one name",
         [] {
             return ZipBuilder()
                 .add("files/a.png", "1")
                 .add("export.data", kEmptyData)
                 .add("files/a.png", "2")
                 .build();
         },
         duplicate},
        {"parent folder", with_extra("../evil.sh"), unsafe},
        {"parent folder inside", with_extra("files/../../evil.sh"), unsafe},
        {"parent folder at the end", with_extra("files/.."), unsafe},
        {"backslashes", with_extra("files\\..\\evil.sh"), unsafe},
        {"absolute", with_extra("/etc/passwd"), unsafe},
        {"absolute with a backslash", with_extra("\\evil.sh"), unsafe},
        {"drive letter", with_extra("C:evil.sh"), unsafe},
    });
    // Dots that climb nowhere are names like any other.
    for (const char* name :
         {"files/a..b.png", "files/..hidden", "files/./a.png", "...", "files/a:b.png"}) {
        // The check goes by whole components: a..b.png and ... contain two dots in a row but are
        // not the component .. itself. A colon matters behind a leading drive letter, not further
        // inside as in files/a:b.png.
        EXPECT_TRUE(read_export_data(with_extra(name)())) << name;
    }
}

TEST(OnePuxArchiveTest, LimitsTheNumberOfEntries) {
    const auto entries = [](std::size_t count) {
        ZipBuilder builder;
        builder.add("export.data", kEmptyData);
        // Numbered names keep the entries distinct, since repeats would be refused with another
        // text. Counting starts at one because export.data is the first entry.
        for (std::size_t i = 1; i < count; ++i) builder.add("files/" + std::to_string(i), "");
        return builder.build();
    };
    const auto at_limit = read_export_data(entries(kMaxEntries));
    ASSERT_TRUE(at_limit) << at_limit.error();
    // Exactly the limit is still read. The entries besides export.data lie under files/ and count
    // as binary files although they are empty.
    EXPECT_EQ(at_limit->binary_files, kMaxEntries - 1);
    const std::string too_many = "1PUX archive contains more than 200000 entries";
    EXPECT_EQ(read_error(entries(kMaxEntries + 1)), too_many);
    // An end record that claims more entries than it holds is refused before the
    // reader sets up room for all of them.
    EXPECT_EQ(
        read_error(ZipBuilder().add("export.data", kEmptyData).declare_entries(1'000'000).build()),
        too_many);
    // Room for this many entries cannot even be computed: 2 to the power of 60 times 16 bytes is 2
    // to the power of 64, which wraps to zero in 64 bits. The count has to be judged before it
    // sizes anything.
    EXPECT_EQ(read_error(ZipBuilder()
                             .add("export.data", kEmptyData)
                             .declare_entries(std::uint64_t{1} << 60)
                             .build()),
              too_many);
}

TEST(OnePuxArchiveTest, LimitsTheArchiveSize) {
    // Never written but its tail: the size check comes first, and the reader
    // then looks only at the end for the directory.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[kMaxArchiveBytes + 1]);
    // The end record of a ZIP, even with the longest comment, starts at most 65557 bytes before
    // the end. The zeros cover that stretch for both lengths used below, so no end record turns up
    // there.
    std::memset(bytes.get() + kMaxArchiveBytes - 100'000, 0, 100'001);
    EXPECT_TRUE(read_error({bytes.get(), bytes.get() + kMaxArchiveBytes})
                    .starts_with("Invalid 1PUX ZIP archive: "));
    EXPECT_EQ(read_error({bytes.get(), bytes.get() + kMaxArchiveBytes + 1}),
              "1PUX file exceeds the 512 MiB limit");
}

// Sizes that lie, bombs and huge entries: each refused with its own text, and
// never read further than the limit of the entry.
TEST(OnePuxArchiveTest, RefusesEntriesWhoseSizesLieOrExplode) {
    const auto data_entry = [](ZipEntry entry) {
        return [entry] {
            return ZipBuilder().add("export.attributes", kAttributes).add(entry).build();
        };
    };
    // The size and checksum fit the content and declared_size alone lies, so a bad checksum cannot
    // be what refuses the entry.
    const auto declared = [](std::string name, std::string content, std::uint32_t size) {
        ZipEntry entry{.name = std::move(name), .stored = content, .size = content.size()};
        entry.crc = testing::crc32(content);
        entry.declared_size = size;
        return entry;
    };
    // A declared size over the limit is refused with the limit in the text; a stream that turns
    // out larger than declared is stopped while it is read and gets the other text. DEFLATE
    // shrinks data by at most about 1032 to 1, so a bomb of 1 GiB takes about 1 MiB or more, 500
    // times that is some 500 MiB, and the 64 MiB limit is met first. The bomb of 32 MiB stays
    // below that limit, so there the ratio decides.
    expect_refusals({
        {"data declares 64 MiB and a byte",
         data_entry(declared("export.data", std::string(kEmptyData), kMaxExportDataBytes + 1)),
         "1PUX export.data exceeds the 64 MiB limit"},
        {"data declares 1 GiB",
         data_entry(declared("export.data", std::string(kEmptyData), 1u << 30)),
         "1PUX export.data exceeds the 64 MiB limit"},
        {"data holds 64 MiB and a byte but declares 100",
         data_entry(declared("export.data", std::string(kMaxExportDataBytes + 1, ' '), 100)),
         "1PUX export.data exceeds its size limit"},
        // A bomb is cut off at the limit, or refused as soon as its output passes
        // 500 times its whole compressed size, or at once when it declares that.
        {"data a bomb of 1 GiB declaring 1 KiB",
         data_entry(testing::bomb_entry("export.data", std::uint64_t{1} << 30, 1024)),
         "1PUX export.data exceeds its size limit"},
        {"data a bomb of 32 MiB declaring 1 KiB",
         data_entry(testing::bomb_entry("export.data", 32u << 20, 1024)),
         "1PUX export.data expands to more than 500 times its compressed size"},
        {"data a bomb that declares its true size",
         data_entry(testing::bomb_entry("export.data", 32u << 20, 32u << 20)),
         "1PUX export.data expands to more than 500 times its compressed size"},
        {"attributes declare 1 MiB and a byte",
         [&] {
             return ZipBuilder()
                 .add(declared("export.attributes", "{}", kMaxExportAttributesBytes + 1))
                 .add("export.data", kEmptyData)
                 .build();
         },
         "1PUX export.attributes exceeds the 1 MiB limit"},
        {"attributes hold 1 MiB and a byte",
         [&] {
             // Declares two bytes but holds one more than 1 MiB, so the declared size passes and
             // the limit has to act during reading.
             return ZipBuilder()
                 .add(declared("export.attributes", std::string(kMaxExportAttributesBytes + 1, ' '),
                               2))
                 .add("export.data", kEmptyData)
                 .build();
         },
         "1PUX export.attributes exceeds its size limit"},
        {"wrong checksum", data_entry([] {
             ZipEntry entry{.name = "export.data",
                            .stored = std::string(kEmptyData),
                            .size = kEmptyData.size()};
             // Flipping one bit makes the checksum differ while content and size stay right, so
             // the fault shows only once the content has been read.
             entry.crc = testing::crc32(kEmptyData) ^ 1;
             return entry;
         }()),
         "Cannot read 1PUX export.data: "},
        {"broken deflate stream",
         data_entry(ZipEntry{
             .name = "export.data", .stored = "\xff\xff\xff\xff", .deflated = true, .size = 10}),
         "Cannot read 1PUX export.data: "},
    });
}

TEST(OnePuxArchiveTest, ReadsTheDataAndCountsBinaryFilesWithoutReadingThem) {
    const auto archive =
        ZipBuilder()
            .add_deflated("export.data", R"({"accounts":[{"attrs":{}}]})")
            .add("files/abc.png", "\x89PNG")
            .add("files/sub/", "")
            .add("files/", "")
            .add("files/nested.zip", std::string(50, 'z'))
            // Far beyond every limit, but never decompressed.
            .add(testing::bomb_entry("files/huge.bin", std::uint64_t{1} << 30, 100))
            .add("Files/other.png", "x")
            .add("notes.txt", "x")
            .build();
    const auto read = read_export_data(archive);
    ASSERT_TRUE(read) << read.error();
    // The three are abc.png, nested.zip and huge.bin. Names ending in a slash are folders, Files
    // with a capital is a different folder, and notes.txt lies outside files/.
    EXPECT_EQ(read->binary_files, 3u);
    EXPECT_EQ(read->root.at("accounts").size(), 1u);

    // No export.attributes is fine; so is data that repeats itself a lot, far
    // below what a bomb expands to.
    const std::string data = R"({"accounts":[],"pad":")" + std::string(3u << 20, 'a') + "\"}";
    const auto entry = ZipBuilder().add_deflated("export.data", data).build();
    // Guards the premise of the check below: the archive must stay under about 31 KB for 3 MiB of
    // data, or the read would not show that a ratio above 100 is accepted.
    ASSERT_LT(entry.size(), data.size() / 100);
    EXPECT_TRUE(read_export_data(entry));
}

}  // namespace onepassword_pux_test
}  // namespace
}  // namespace corvane::core::import::onepassword_pux

namespace corvane::core::import::onepassword_pux {
namespace {
namespace onepassword_pux_test {

ImportResult import_data(std::string_view data) {
    return import_1password_pux(archive_with(data), common::SystemClock());
}

// Broken entries stand between good ones, so names and messages show whether those are counted:
// the vault with the blank name is third in its array and becomes Vault 3 although the second is
// no object. The uuid with blanks around it must be trimmed before an id is made from it.
constexpr std::string_view kWalked = R"({"accounts":[
  {"attrs":{"accountName":"Alice Family","name":"ignored","uuid":" acct1 "},"vaults":[
    {"attrs":{"name":"Personal","uuid":"v1"},"items":[
      {"uuid":"i1","categoryUuid":"001","overview":{"title":"Mail"}},
      {"uuid":"i2","state":"trashed"},
      42,
      {"uuid":"i4","categoryUuid":"003","overview":{"title":"Note"}}]},
    "not an object",
    {"attrs":{"name":"  "},"items":{}}]},
  "x",
  {"attrs":{}},
  {"attrs":{"accountName":"  ","name":"ignored","email":"e@example.com"},"vaults":[{}]}]})";

TEST(OnePuxImportTest, WalksAccountsVaultsAndItemsIntoFoldersAndItems) {
    const ImportResult result = import_data(kWalked);
    using namespace std::literals;
    // Without their own uuid, accounts and vaults are known by name and position.
    const auto fourth_identifier =
        "account\0"
        "1Password Account 4\0"
        "3"sv;
    const auto account = stable_source_uuid("account", "acct1");
    const auto personal = stable_source_uuid("vault", "v1");
    // Such an identifier is made of kind, name and position from zero, separated by zero bytes.
    // The literal is cut before 1Password because \01 would be read as one octal escape, and the
    // sv suffix keeps the length, where a plain C string would end at the first zero.
    const auto fourth = stable_source_uuid("account", fourth_identifier);
    // An account's folder comes before those of its vaults, so a parent precedes its children. An
    // accountName wins over name, and a blank one gives the numbered name without falling back to
    // name or email. The last vault's identifier contains the whole identifier of its account,
    // zero bytes included, because that account has no uuid.
    const std::vector<std::tuple<common::Uuid, std::string, std::optional<common::Uuid>>> folders =
        {{account, "Alice Family", std::nullopt},
         {personal, "Personal", account},
         {stable_source_uuid("vault",
                             "vault\0acct1\0Vault 3\0"
                             "2"sv),
          "Vault 3", account},
         {stable_source_uuid("account",
                             "account\0"
                             "1Password Account 3\0"
                             "2"sv),
          "1Password Account 3", std::nullopt},
         {fourth, "1Password Account 4", std::nullopt},
         {stable_source_uuid("vault",
                             "vault\0"s + std::string(fourth_identifier) + "\0Vault 1\0"s + "0"),
          "Vault 1", fourth}};
    ASSERT_EQ(result.folders.size(), folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(result.folders[i].id, std::get<0>(folders[i])) << i;
        EXPECT_EQ(result.folders[i].name, std::get<1>(folders[i])) << i;
        EXPECT_EQ(result.folders[i].parent_id, std::get<2>(folders[i])) << i;
    }

    // Of four entries two remain: the trashed one is counted in skipped, while 42 goes to the
    // errors and is not counted there.
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].id, stable_source_uuid("item", "i1"));
    EXPECT_EQ(result.items[1].id, stable_source_uuid("item", "i4"));
    for (const auto& item : result.items) EXPECT_EQ(item.folder_id, personal);
    EXPECT_EQ(result.skipped, 1u);
    // Messages count from one, the identifiers above from zero. An entry of the wrong type is an
    // error and gives no folder or item; a missing array is a warning and the folder stays, as
    // with Vault 3.
    EXPECT_EQ(result.errors, (std::vector<std::string>{
                                 "Account 1, vault 1, item 3: item is not an object",
                                 "Vault 2 in account 1 is not an object",
                                 "Account 2 is not an object",
                             }));
    EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                   "Vault 3 in account 1 does not contain an items array",
                                   "Account 3 does not contain a vaults array",
                                   "Vault 1 in account 4 does not contain an items array",
                               }));
    EXPECT_EQ(result.attachments_omitted, 0u);
}

TEST(OnePuxImportTest, ARealisticExportImportsWhole) {
    const ImportResult result =
        import_1password_pux(testing::realistic_archive(1'000, 3, 7), common::SystemClock());
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(result.folders.size(), 4u);
    ASSERT_EQ(result.items.size(), 1'000u);
    std::set<common::Uuid> ids;
    for (const auto& item : result.items) {
        ids.insert(item.id);
        // The round trip through the stored form shows that an imported item can be written and
        // read back without losing or changing a value.
        auto again = vault::deserialize(vault::serialize(item).view());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, item);
    }
    EXPECT_EQ(ids.size(), 1'000u);
}

TEST(OnePuxImportTest, SameArchiveGivesTheSameIdsAndCountsBinaryFiles) {
    const auto archive = ZipBuilder()
                             .add_deflated("export.data", kWalked)
                             .add("files/a1__scan.pdf", "%PDF")
                             .add("files/b2__icon.png", "\x89PNG")
                             .add("files/sub/", "")
                             .build();
    const ImportResult first = import_1password_pux(archive, common::SystemClock());
    // The second import reads the clock at a later moment, so equal ids also show that the time of
    // import has no part in them.
    const ImportResult second = import_1password_pux(archive, common::SystemClock());
    ASSERT_EQ(first.folders.size(), second.folders.size());
    for (std::size_t i = 0; i < first.folders.size(); ++i)
        EXPECT_EQ(first.folders[i].id, second.folders[i].id);
    ASSERT_EQ(first.items.size(), second.items.size());
    for (std::size_t i = 0; i < first.items.size(); ++i)
        EXPECT_EQ(first.items[i].id, second.items[i].id);
    EXPECT_EQ(first.attachments_omitted, 2u);
    EXPECT_EQ(first.warnings.back(),
              "The 1PUX archive contains 2 binary file(s) (documents, attachments, or custom "
              "icons). Item metadata was imported, but binary file content was not imported.");
}

TEST(OnePuxImportTest, ARefusedArchiveGivesOnlyItsText) {
    const ImportResult empty = import_1password_pux({}, common::SystemClock());
    EXPECT_EQ(empty.errors, std::vector<std::string>{"1PUX file is empty"});
    const ImportResult refused = import_data(R"({"accounts":{}})");
    EXPECT_EQ(refused.errors,
              std::vector<std::string>{"1PUX export.data does not contain an accounts array"});
    // A refusal leaves the other fields empty, so a caller finds no half-filled result beside the
    // error.
    for (const ImportResult* result : {&empty, &refused}) {
        EXPECT_TRUE(result->folders.empty());
        EXPECT_TRUE(result->items.empty());
        EXPECT_TRUE(result->warnings.empty());
        EXPECT_EQ(result->skipped, 0u);
        EXPECT_EQ(result->attachments_omitted, 0u);
    }
    const ImportResult nothing = import_data(kEmptyData);
    EXPECT_TRUE(nothing.errors.empty() && nothing.folders.empty() && nothing.items.empty());
}

// Pieces of JSON for one_vault, pasted in as they are. With copies at 0, first must not end in a
// comma, or the array would not parse.
struct Vault {
    std::string_view first = {};  // items before the copies, with a comma after them
    std::size_t copies = 0;
    std::string_view copy = {};
    std::string_view after = {};  // further vaults, each with a comma before it
};

// For two copies of 1 the result is {"accounts":[{"vaults":[{"items":[1,1]}]}]}. The text in after
// lands behind the first vault's closing brace, inside the vaults array.
std::string one_vault(const Vault& vault) {
    std::string data = R"({"accounts":[{"vaults":[{"items":[)";
    data += vault.first;
    for (std::size_t i = 0; i < vault.copies; ++i) {
        if (i != 0) data += ',';
        data += vault.copy;
    }
    data += "]}";
    data += vault.after;
    data += "]}]}";
    return data;
}

TEST(OnePuxImportTest, StopsAtOneItemTooMany) {
    constexpr std::string_view kNote = R"({"categoryUuid":"003"})";
    const std::vector<std::string> too_many = {"1PUX contains more than 100000 items"};

    // Skipped and refused items do not count towards the limit.
    const ImportResult at_limit = import_data(one_vault(
        {.first = R"({"state":"trashed"},7,)", .copies = kMaxImportItems, .copy = kNote}));
    EXPECT_EQ(at_limit.items.size(), kMaxImportItems);
    EXPECT_EQ(at_limit.skipped, 1u);
    EXPECT_EQ(at_limit.errors,
              std::vector<std::string>{"Account 1, vault 1, item 2: item is not an object"});

    // One note too many discards what was read before it: the result holds the one error and none
    // of the items or folders.
    const ImportResult over =
        import_data(one_vault({.copies = kMaxImportItems + 1, .copy = kNote}));
    EXPECT_EQ(over.errors, too_many);
    EXPECT_TRUE(over.items.empty() && over.folders.empty() && over.warnings.empty());
    // Once the limit is reached a further vault ends the import, even an empty one.
    EXPECT_EQ(
        import_data(
            one_vault({.copies = kMaxImportItems, .copy = kNote, .after = R"(,{"items":[]})"}))
            .errors,
        too_many);
}

TEST(OnePuxImportTest, KeepsAtMostOneFolderTooMany) {
    // `count` empty vaults, then one holding `items` notes.
    const auto vaults = [](std::size_t count, std::size_t items = 0) {
        std::string data = R"({"accounts":[{"vaults":[)";
        for (std::size_t i = 0; i < count; ++i) data += i == 0 ? "{}" : ",{}";
        data += R"(,{"items":[)";
        for (std::size_t i = 0; i < items; ++i) data += i == 0 ? "{}" : ",{}";
        return data + "]}]}]}";
    };
    // The account and its vaults: exactly the limit, then far more.
    const ImportResult at_limit = import_data(vaults(kMaxImportCollections - 2));
    EXPECT_EQ(at_limit.folders.size(), kMaxImportCollections);
    // The last vault has an items array, so it gives no warning; the empty ones give one each.
    EXPECT_EQ(at_limit.warnings.size(), kMaxImportCollections - 2);
    const ImportResult over = import_data(vaults(3 * kMaxImportCollections, 2));
    // One folder beyond the limit is kept and no more, which is enough for the count to show that
    // the limit was passed.
    EXPECT_EQ(over.folders.size(), kMaxImportCollections + 1);
    EXPECT_LE(over.warnings.size(), kMaxImportCollections);
    // The items after the folders are still read, and one too many of them decides.
    EXPECT_EQ(over.items.size(), 2u);
    // Folders and items both exceed their limits here, and the item limit ends the import with its
    // own text.
    EXPECT_EQ(import_data(vaults(kMaxImportCollections, kMaxImportItems + 1)).errors,
              std::vector<std::string>{"1PUX contains more than 100000 items"});
}

TEST(OnePuxImportTest, StopsOnceTooManyItemsFailed) {
    // The number 1 is no object, so each copy fails by itself. One failure past kMaxImportErrors,
    // a single closing text stands in place of the collected errors, and the folders made so far
    // are dropped as well.
    const ImportResult result =
        import_data(one_vault({.copies = kMaxImportErrors + 1, .copy = "1"}));
    EXPECT_EQ(result.errors, std::vector<std::string>{std::string(kImportStopped)});
    EXPECT_TRUE(result.items.empty() && result.folders.empty());
}

}  // namespace onepassword_pux_test
}  // namespace
}  // namespace corvane::core::import::onepassword_pux
