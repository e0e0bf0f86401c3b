// The encrypted export file: its exact layout, the key derivation, a round trip
// of every kind of item, and files damaged or forged in each of their parts.
#include "core/export/encrypted_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "core/export/tests/sample_items.hpp"
#include "crypto/hash.hpp"
#include "crypto/sealed_blob.hpp"

namespace corvane::core::exports {
namespace {
namespace encrypted_export_test {

using Json = nlohmann::json;
using Kind = EncryptedImportErrorKind;

constexpr std::string_view kPassword = "correct horse battery staple";

// Gives a view and no copy, so the text must outlive its use. A temporary passed within the same
// full expression lives long enough, as in the calls below that wrap a freshly built file.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(const crypto::Key32& key) { return common::hex_encode(key.bytes()); }

// One version-2 file, written once: each write costs a 64 MiB derivation.
const std::string& sample_file() {
    // The static is filled on the first call and shared by the tests that follow, so none of them
    // may depend on when it was made.
    static const std::string file = [] {
        const auto items = testing::sample_items();
        auto written = export_encrypted(items, kPassword);
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that has to return a string.
        EXPECT_TRUE(written) << (written ? "" : written.error());
        return written.value_or(std::string());
    }();
    return file;
}

// A version-1 file (key = SHA-256 of the password) around the given plaintext.
std::string version1_file(std::string_view plaintext, std::string_view password,
                          const Json& extra = Json::object()) {
    const auto key = crypto::sha256({bytes(password)});
    const auto sealed = crypto::aead::encrypt(key, bytes(plaintext)).value();
    // The extra keys go in first and the three fixed ones are set over them, so a caller can add
    // KDF keys but cannot replace the version, the format or the data.
    Json file = extra;
    file["version"] = 1;
    file["format"] = "corvane-encrypted";
    file["data"] = common::base64_encode(sealed);
    return file.dump();
}

// Puts either outcome into words for the failure messages, as reading the error of a successful
// result, or the value of a failed one, is not allowed.
std::string describe(const std::expected<std::vector<vault::VaultItem>, EncryptedImportError>& r) {
    return r ? std::to_string(r->size()) + " items" : r.error().message();
}

// Checks the text line by line and then opens the data by hand, without the reader under test. A
// fault that the writer and the reader share would pass a round trip but not this.
TEST(EncryptedExport, FileLayoutAndPayloadAsOtherReadersExpectThem) {
    const std::string& file = sample_file();
    // Two-space indent, the eight keys in order, no line feed after the brace.
    std::vector<std::string> lines;
    // The loop also runs when the position equals the size, so a line feed after the closing brace
    // would add an eleventh, empty line and fail the count below.
    for (std::size_t at = 0; at <= file.size();) {
        const std::size_t end = std::min(file.find('\n', at), file.size());
        lines.push_back(file.substr(at, end - at));
        at = end + 1;
    }
    // Two braces and eight keys make ten lines. The message shows only the start of the file,
    // because the data line is long.
    ASSERT_EQ(lines.size(), 10u) << file.substr(0, 400);
    const std::string expected[] = {
        "{",
        "  \"version\": 2,",
        "  \"format\": \"corvane-encrypted\",",
        "",  // the salt
        "  \"kdf_algorithm\": \"argon2id\",",
        "  \"kdf_memory_kb\": 65536,",
        "  \"kdf_iterations\": 3,",
        "  \"kdf_parallelism\": 4,",
        "",  // the data
        "}",
    };
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 9u}) EXPECT_EQ(lines[i], expected[i]);
    const std::string salt_prefix = "  \"kdf_salt\": \"";
    const std::string data_prefix = "  \"data\": \"";
    // Sixteen bytes are five groups of three and one byte over, so their base64 has 24 characters
    // and ends in two equals signs.
    ASSERT_TRUE(lines[3].starts_with(salt_prefix) && lines[3].ends_with("==\","));
    ASSERT_TRUE(lines[8].starts_with(data_prefix) && lines[8].ends_with("\""));
    const std::string salt_text = lines[3].substr(salt_prefix.size(), 24);
    // Only the closing quote is cut off, since the last key has no comma after it.
    const std::string data_text =
        lines[8].substr(data_prefix.size(), lines[8].size() - data_prefix.size() - 1);
    // The 2 stands for the closing quote and the comma, so nothing else can follow the salt on its
    // line.
    EXPECT_EQ(lines[3].size(), salt_prefix.size() + 24 + 2);

    // The data is a sealed blob of the items' compact list, opened with the key
    // derived from the salt alone.
    const auto salt = common::base64_decode(salt_text).value();
    // Must hold before the salt is viewed below as a span of exactly 16 bytes, a length that the
    // span takes on faith.
    ASSERT_EQ(salt.size(), kExportSaltSize);
    const auto sealed = common::base64_decode(data_text).value();
    const auto items = testing::sample_items();
    const auto plaintext = vault::serialize_list(items);
    // Sealing adds a fixed number of bytes to the plaintext, so the length alone shows that the
    // list was neither padded nor reformatted.
    ASSERT_EQ(sealed.size(), plaintext.size() + crypto::aead::kOverhead);
    // Pins the first six bytes of the blob, the letters CRE1 followed by the bytes 1 and 2,
    // because files already written begin with them.
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 6), "CRE1\x01\x02");
    const auto key = derive_export_key(
        kPassword, std::span<const std::uint8_t, kExportSaltSize>(salt.data(), 16));
    ASSERT_TRUE(key) << key.error();
    const auto opened = crypto::aead::decrypt(*key, sealed);
    ASSERT_TRUE(opened);
    // Comparing the bytes, and not the parsed items, also pins the compact form of the list.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()),
              plaintext.view());
}

// Ties the derivation to an independent implementation. The tool takes its memory as a power of
// two, so -m 16 means 2^16 = 65536 KiB, the same as kExportKdfMemoryKb, and -l 32 gives the 64 hex
// digits of each key.
TEST(EncryptedExport, ExportKeyKnownAnswers) {
    // Computed with the reference argon2 command-line tool:
    //   echo -n PASSWORD | argon2 0123456789abcdef -id -t 3 -m 16 -p 4 -l 32 -r
    const std::string_view salt_text = "0123456789abcdef";
    const auto salt = std::span<const std::uint8_t, kExportSaltSize>(bytes(salt_text).data(), 16);
    const struct {
        std::string_view password;
        std::string_view key;
    } cases[] = {
        {"correct horse battery staple",
         "efb51f9a76584f6dd6a4f7942a1a2f6ae5a6e4ec5142ff674dfd5d27eb45e446"},
        {"Pässwörd-ünïcode", "09a0bc9b5b2c071d3b11ba222273e011ac41cb90dc617050b4cca84cd7f810e6"},
    };
    // The password with umlauts shows that the UTF-8 bytes go into the derivation without any
    // conversion.
    for (const auto& c : cases) {
        const auto key = derive_export_key(c.password, salt);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(hex(*key), c.key) << c.password;
    }
}

TEST(EncryptedExport, RoundTripKeepsEveryItemInOrder) {
    const auto items = testing::sample_items();
    const auto read = import_encrypted_checked(bytes(sample_file()), kPassword);
    ASSERT_TRUE(read) << read.error().message();
    // Stops the test before the loop could index past the end of a shorter result.
    ASSERT_EQ(read->size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ((*read)[i], items[i]) << i << ": " << items[i].name.view();
    }

    // The same password without its last letter, which shows that a near miss is refused like any
    // other wrong one.
    const auto wrong =
        import_encrypted_checked(bytes(sample_file()), "correct horse battery stapl");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::DecryptionFailed);
    EXPECT_EQ(wrong.error().message(), "Decryption failed");
}

// The same empty list is exported twice under one password, so a difference between the files can
// only come from the random values drawn for each.
TEST(EncryptedExport, EachExportHasItsOwnSaltAndAnEmptyListIsAFile) {
    const auto first = export_encrypted({}, kPassword);
    const auto second = export_encrypted({}, kPassword);
    ASSERT_TRUE(first && second);
    const Json a = Json::parse(*first);
    const Json b = Json::parse(*second);
    EXPECT_NE(a["kdf_salt"], b["kdf_salt"]);
    EXPECT_NE(a["data"], b["data"]);
    const auto read = import_encrypted_checked(bytes(*first), kPassword);
    ASSERT_TRUE(read) << read.error().message();
    // An empty list is a valid result and must not be mistaken for a failed read.
    EXPECT_TRUE(read->empty());
}

TEST(EncryptedExport, KeyOrderExtraKeysAndWhiteSpaceDoNotMatter) {
    const Json file = Json::parse(sample_file());  // keys now in alphabetical order
    Json extra = file;
    // Unknown keys, one with a nested value and one that is null, must be passed over and not
    // refused.
    extra["comment"] = {{"nested", {1, 2, 3}}};
    extra["kdf_note"] = nullptr;
    // One compact text, one with the unknown keys, and one indented with tabs and surrounded by
    // white space. Each has to go through the whole read, including the key derivation, because
    // only success proves that nothing was misread.
    for (const std::string& text :
         {file.dump(), extra.dump(4), "\n\t " + file.dump(1, '\t') + " \r\n"}) {
        const auto read = import_encrypted_checked(bytes(text), kPassword);
        EXPECT_TRUE(read) << describe(read) << "\n" << text.substr(0, 200);
    }
}

TEST(EncryptedExport, VersionOneFilesAreKeyedWithTheHashOfThePassword) {
    const auto items = testing::sample_items();
    const std::string list(vault::serialize_list(items).view());
    // These values would be refused in a version-2 file, but here they only have to fit the types
    // of the record. The salt is not base64, the algorithm is another one and the parallelism is
    // the largest 32-bit number, and the items must still come back.
    const Json kdf_keys[] = {
        Json::object(),
        {{"kdf_salt", "not base64"}, {"kdf_algorithm", "scrypt"}, {"kdf_memory_kb", 1}},
        {{"kdf_iterations", nullptr}, {"kdf_parallelism", 4294967295u}},
    };
    for (const Json& extra : kdf_keys) {
        const auto read = import_encrypted_checked(bytes(version1_file(list, "pw", extra)), "pw");
        ASSERT_TRUE(read) << describe(read) << " " << extra.dump();
        EXPECT_EQ(*read, items);
    }
    // Differs from the right password only in the case of one letter, which is enough to change
    // the hash and so the key.
    const auto wrong = import_encrypted_checked(bytes(version1_file(list, "pw")), "pW");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::DecryptionFailed);

    // Opened but not a list of items.
    for (const std::string_view payload : {"{}", "[{\"id\":1}]", "[] []", ""}) {
        // The payload is sealed under the right key, so decryption succeeds and the refusal has to
        // come from parsing the list. The empty payload shows that nothing at all is not taken for
        // an empty list.
        const auto bad = import_encrypted_checked(bytes(version1_file(payload, "pw")), "pw");
        ASSERT_FALSE(bad) << payload;
        EXPECT_EQ(bad.error().kind, Kind::InvalidPayload) << payload;
        EXPECT_TRUE(bad.error().message().starts_with("Invalid data in export: "))
            << bad.error().message();
    }
}

// A change to a sound version-2 file and the error it must give.
struct Tamper {
    std::string name;
    // Takes the text of a sound file and returns the changed one, so each case starts from the
    // same undamaged file.
    std::function<std::string(const std::string& file)> change;
    Kind kind;
    std::string message;  // exact, or a prefix when it ends in "{}"
};

// Adds the key or replaces its value. Writing the file anew also sorts its keys, which the reader
// ignores, so the given value is the only change that counts. The lambda captures copies because
// it outlives the call that made it.
std::function<std::string(const std::string&)> set(std::string key, Json value) {
    return [key, value](const std::string& file) {
        Json json = Json::parse(file);
        json[key] = value;
        return json.dump(2);
    };
}
// Removes the key altogether, which is a different case from set with a null value; some keys are
// tested both ways.
std::function<std::string(const std::string&)> erase(std::string key) {
    return [key](const std::string& file) {
        Json json = Json::parse(file);
        json.erase(key);
        return json.dump(2);
    };
}
// Flips one bit of the sealed blob at `offset` (negative: from the end).
std::function<std::string(const std::string&)> flip(std::ptrdiff_t offset) {
    return [offset](const std::string& file) {
        Json json = Json::parse(file);
        auto sealed = common::base64_decode(json["data"].get<std::string>()).value();
        // A negative offset counts back from the end, so -1 in a blob of 100 bytes gives 99, the
        // last one.
        const auto at = offset < 0 ? static_cast<std::ptrdiff_t>(sealed.size()) + offset : offset;
        sealed[static_cast<std::size_t>(at)] ^= 0x01;
        // The changed blob is encoded again, so the base64 stays valid and the fault is met only
        // at decryption.
        json["data"] = common::base64_encode(sealed);
        return json.dump(2);
    };
}
// Ignores the sound file, for cases in which the whole text is replaced.
std::function<std::string(const std::string&)> text(std::string replacement) {
    return [replacement](const std::string&) { return replacement; };
}

// The groups of cases follow the parts of the file, and cases with two faults fix which check
// comes first: a wrong format wins over version 3, and wrong iterations win over a missing salt.
// Swapping checks in the reader changes the message and fails here.
TEST(EncryptedExport, DamagedOrForgedFilesAreRefusedWithTheirOwnError) {
    // The lengths of 15 and 32 bytes lie on either side of the required 16. The salt of 16 bytes
    // passes every check but is not the one the file was sealed with, so it leads to a wrong key
    // and a failed decryption.
    const std::string salt15 = common::base64_encode(std::vector<std::uint8_t>(15, 7));
    const std::string salt16 = common::base64_encode(std::vector<std::uint8_t>(16, 7));
    const std::string salt32 = common::base64_encode(std::vector<std::uint8_t>(32, 7));
    // The file's own salt and data are kept to make small changes to them: the first 22 of the
    // salt's 24 characters drop its padding, and a line feed is put after 76 characters of the
    // data.
    const std::string salt_text = Json::parse(sample_file())["kdf_salt"].get<std::string>();
    const std::string data_text = Json::parse(sample_file())["data"].get<std::string>();
    // Repeating a key must be refused, not settled in favour of either value; that case drops the
    // opening brace and puts a second version in front. Version 2^32 is one more than its 32-bit
    // field can hold, and must be refused, not wrapped round to 0.
    const Tamper cases[] = {
        // The JSON itself.
        {"empty", text(""), Kind::InvalidExport, "Invalid export format: {}"},
        {"not JSON", text("corvane-encrypted"), Kind::InvalidExport, "Invalid export format: {}"},
        {"an array", text("[2]"), Kind::InvalidExport, "Invalid export format: {}"},
        {"text after the object", [](const std::string& f) { return f + "\n{}"; },
         Kind::InvalidExport, "Invalid export format: {}"},
        {"a key twice", [](const std::string& f) { return "{\"version\": 3," + f.substr(1); },
         Kind::InvalidExport, "Invalid export format: {}"},
        // version
        {"version missing", erase("version"), Kind::InvalidExport, "Invalid export format: {}"},
        {"version as text", set("version", "2"), Kind::InvalidExport, "Invalid export format: {}"},
        {"version -1", set("version", -1), Kind::InvalidExport, "Invalid export format: {}"},
        {"version 2^32", set("version", 4294967296u), Kind::InvalidExport,
         "Invalid export format: {}"},
        {"version 3", set("version", 3), Kind::UnsupportedVersion, "Unsupported export version: 3"},
        {"version 0", set("version", 0), Kind::UnsupportedVersion, "Unsupported export version: 0"},
        // format, checked before the version
        {"format in capitals", set("format", "Corvane-encrypted"), Kind::InvalidExport,
         "Not a Corvane encrypted export"},
        {"format with a blank", set("format", "corvane-encrypted "), Kind::InvalidExport,
         "Not a Corvane encrypted export"},
        {"wrong format, version 3",
         [](const std::string& f) { return set("version", 3)(set("format", "other")(f)); },
         Kind::InvalidExport, "Not a Corvane encrypted export"},
        {"format missing", erase("format"), Kind::InvalidExport, "Invalid export format: {}"},
        // the costs, checked before the salt and never derived with
        {"algorithm argon2i", set("kdf_algorithm", "argon2i"), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"algorithm null", set("kdf_algorithm", nullptr), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"algorithm missing", erase("kdf_algorithm"), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"memory 4 GiB", set("kdf_memory_kb", 4194304), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"memory one more", set("kdf_memory_kb", 65537), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"iterations 2^32-1", set("kdf_iterations", 4294967295u), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"iterations 4, no salt",
         [](const std::string& f) { return erase("kdf_salt")(set("kdf_iterations", 4)(f)); },
         Kind::InvalidExport, "Unsupported export KDF parameters"},
        {"parallelism 1", set("kdf_parallelism", 1), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"parallelism missing", erase("kdf_parallelism"), Kind::InvalidExport,
         "Unsupported export KDF parameters"},
        {"memory as text", set("kdf_memory_kb", "65536"), Kind::InvalidExport,
         "Invalid export format: {}"},
        // the salt
        {"salt missing", erase("kdf_salt"), Kind::InvalidExport, "Missing export KDF salt"},
        {"salt null", set("kdf_salt", nullptr), Kind::InvalidExport, "Missing export KDF salt"},
        {"salt of 15 bytes", set("kdf_salt", salt15), Kind::InvalidExport,
         "Invalid export KDF salt length"},
        {"salt of 32 bytes", set("kdf_salt", salt32), Kind::InvalidExport,
         "Invalid export KDF salt length"},
        {"salt unpadded", set("kdf_salt", salt_text.substr(0, 22)), Kind::InvalidExport,
         "Invalid export KDF salt: {}"},
        {"salt URL-safe", set("kdf_salt", "-_-_-_-_-_-_-_-_-_-_-w=="), Kind::InvalidExport,
         "Invalid export KDF salt: {}"},
        {"salt as number", set("kdf_salt", 16), Kind::InvalidExport, "Invalid export format: {}"},
        {"another salt", set("kdf_salt", salt16), Kind::DecryptionFailed, "Decryption failed"},
        // the data
        {"data missing", erase("data"), Kind::InvalidExport, "Invalid export format: {}"},
        {"data with line breaks",
         set("data", data_text.substr(0, 76) + "\n" + data_text.substr(76)), Kind::InvalidExport,
         "Invalid export data: {}"},
        {"data with trailing bits", set("data", "AB=="), Kind::InvalidExport,
         "Invalid export data: {}"},
        {"data empty", set("data", ""), Kind::DecryptionFailed, "Decryption failed"},
        {"data too short for a blob", set("data", "Q1JFMQEC"), Kind::DecryptionFailed,
         "Decryption failed"},
        {"magic", flip(0), Kind::DecryptionFailed, "Decryption failed"},
        {"algorithm byte", flip(5), Kind::DecryptionFailed, "Decryption failed"},
        {"nonce", flip(6), Kind::DecryptionFailed, "Decryption failed"},
        {"ciphertext", flip(40), Kind::DecryptionFailed, "Decryption failed"},
        {"tag", flip(-1), Kind::DecryptionFailed, "Decryption failed"},
        {"truncated",
         [](const std::string& f) {
             Json json = Json::parse(f);
             auto sealed = common::base64_decode(json["data"].get<std::string>()).value();
             // Drops the last byte of the blob and not of its base64, so the file still decodes
             // and only decryption can notice the loss.
             sealed.pop_back();
             json["data"] = common::base64_encode(sealed);
             return json.dump();
         },
         Kind::DecryptionFailed, "Decryption failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string changed = c.change(sample_file());
        const auto read = import_encrypted_checked(bytes(changed), kPassword);
        // The message is built only when the assertion fails, that is, when there is a result
        // whose size can be read.
        ASSERT_FALSE(read) << "read " << read->size() << " items";
        EXPECT_EQ(read.error().kind, c.kind) << read.error().message();
        // The two characters "{}" are cut off to get the prefix. "Invalid export format: {}" then
        // asks for a message that starts with "Invalid export format: " and goes on after it.
        if (c.message.ends_with("{}")) {
            const std::string prefix = c.message.substr(0, c.message.size() - 2);
            EXPECT_TRUE(read.error().message().starts_with(prefix)) << read.error().message();
            EXPECT_GT(read.error().message().size(), prefix.size()) << "no description";
        } else {
            EXPECT_EQ(read.error().message(), c.message);
        }
    }
}

TEST(EncryptedExport, ReaderDescriptionsNameThePlaceOfTheFault) {
    const auto bad_json = import_encrypted_checked(bytes("{\n  \"version\": 2,\n  x"), "pw");
    ASSERT_FALSE(bad_json);
    EXPECT_NE(bad_json.error().message().find("line 3"), std::string::npos)
        << bad_json.error().message();

    // One case for each answer of base64_fault, with the length tested first: the text of 9
    // characters also has a line feed at offset 4, but only its length is reported. In "QUJDREW="
    // the W stands for 010110, whose last two bits are left over and not zero.
    const struct {
        std::string data;
        std::string description;
    } cases[] = {
        {"QUJD\nREVG", "Invalid export data: invalid length 9, expected a multiple of 4"},
        {"QUJ*REVG", "Invalid export data: invalid character at offset 3"},
        {"QU=DREVG", "Invalid export data: invalid character at offset 2"},
        {"QUJDREW=", "Invalid export data: non-zero trailing bits"},
    };
    for (const auto& c : cases) {
        // A version-1 file is enough, because the data is decoded before the version matters, and
        // so the test needs no Argon2id derivation.
        Json file = Json::parse(version1_file("[]", "pw"));
        file["data"] = c.data;
        const auto read = import_encrypted_checked(bytes(file.dump()), "pw");
        ASSERT_FALSE(read) << c.data;
        // The whole message is compared, so both the prefix and the reported offset or length are
        // fixed.
        EXPECT_EQ(read.error().message(), c.description);
    }
}

}  // namespace encrypted_export_test
}  // namespace
}  // namespace corvane::core::exports
