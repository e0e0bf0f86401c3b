// The attachment commands through the program's own command table against the cloud
// service in-process: what only the commands add to the protocol (core/attachments
// tests the protocol itself): the interface's shapes of every answer, the order in
// which arguments, keys and the cloud configuration are checked, the raw commands'
// base64 arguments, and the codes the interface receives for the protocol's refusals.
#include "desktop/commands/attachments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cloud/test_server.hpp"
#include "common/encoding.hpp"
#include "core/attachments/sealing.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/files.hpp"

namespace corvane::desktop {
namespace {
namespace attachment_commands_test {

using Json = common::json::Value;
using cloud::Injection;
using cloud::Route;

// The tests never sign in with this hash. SetUp makes the device directly at the service, so the
// hash only serves to create the account.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// No test saves a vault item with this id; uploads and lists merely carry it. It doubles as a
// well-formed attachment id where a command must get past its id check.
constexpr const char* kItem = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
// Plain bytes in a full chunk: 1,048,576 less the 46 bytes that sealing adds. One byte more needs
// a second chunk, which is then 1 + 46 = 47 bytes when sealed.
constexpr std::size_t kPiece = 1'048'530;
// Size of a full sealed chunk, and the largest chunk the download accepts: the refusal test sends
// one byte more.
constexpr std::size_t kMiB = 1'048'576;

// Repeatable content: the same size and seed give the same bytes, so a file read back can be
// compared with what was uploaded.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 1) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 2166136261u ^ seed;
    for (auto& b : out) {
        // Unsigned arithmetic wraps at 32 bits by definition. The top byte is taken because the
        // low bits of such a sequence repeat after a few steps.
        x = x * 16777619u + 7;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// Replaces an existing file. The stream closes as the function returns, so the bytes are on file
// before a command opens the path.
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a mismatch
// with the expected content.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testing::mode_of;

std::vector<std::string> entries(const std::filesystem::path& dir) {
    return testing::names_in(dir);
}

// Talks to the service through a configuration installed by hand. SetUp leaves the vault locked
// and the cloud unconfigured, and each test picks unlock, configure or both (connect), because the
// order of those checks is itself under test.
class AttachmentCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        // Kept apart from dir_, which also holds the vault and the files to upload, so that a test
        // can demand an empty folder after a refused open.
        out_ = dir_ / "out";
        std::filesystem::create_directories(out_);
        cloud::AccountSpec spec;
        spec.email = account.email;
        spec.auth_hash = kHash;
        ASSERT_TRUE(server.create_account(spec));
        // The account has to exist before a device can be made for it; the assertion above ends
        // SetUp before this dereference if it does not.
        device = *server.create_device(account.email, "This laptop");
    }
    // Opens the session directly instead of through the unlock command. With `with_keys` false the
    // vault is open but has no v1 keys, the state in which the sealing commands must refuse while
    // the raw ones go on working.
    void unlock(bool with_keys = true) {
        auto& session = *state_->session();
        if (with_keys) session.set_v1_keys(account.material);
        session.set_db(core::testing::create_database(dir_ / "vault.db", core::testing::raw_key(3),
                                                      session.clock()));
        ASSERT_TRUE(session.unlock_with_session(account.opened()));
    }
    // The version and the session generation are read at the moment of the call, so the
    // conditional configure finds them current. Call it after unlock, so that the generation is
    // that of the open session. The device's own refresh token is not installed, so the tests rest
    // on the access token.
    void configure(const std::string& url, const std::string& token) {
        auto& sync = *state_->sync_manager();
        auto done = sync.configure_if_current({.server_url = url,
                                               .access_token = common::SecretString(token),
                                               .refresh_token = common::SecretString("r"),
                                               .device_id = device.device_id.to_string()},
                                              sync.configuration_version(),
                                              state_->session()->session_snapshot().generation);
        ASSERT_TRUE(done) << done.error().message();
    }
    void connect() {
        unlock();
        configure(server.base_url(), device.access_token);
    }
    // The arguments travel as JSON text, so the command's own reading of names and types is part
    // of what is tested.
    testing::Result call(const std::string& name, const Json& args) {
        return run(name, common::json::dump(args));
    }
    // Uploads `bytes` as a file named `name`; the answer's value.
    Json upload(std::span<const std::uint8_t> bytes, const std::string& name = "report.pdf") {
        const auto path = dir_ / name;
        write_bytes(path, bytes);
        const auto answer = call("attachment_upload_for_item",
                                 Json{{"itemId", kItem}, {"plaintextPath", path.string()}});
        // ASSERT works only in functions returning void, so a failure is recorded here and a null
        // value returned; a caller that goes on to use the id can stop on it.
        EXPECT_TRUE(answer.ok()) << answer.json;
        return answer.ok() ? answer.value() : Json();
    }
    // Fetches a chunk as the service holds it, still sealed: 46 bytes longer than its plain
    // content. A failed call or bad base64 gives an empty vector.
    std::vector<std::uint8_t> raw_chunk(const std::string& id, int index) {
        const auto answer =
            call("attachment_download_chunk", Json{{"attachmentId", id}, {"idx", index}});
        EXPECT_TRUE(answer.ok()) << answer.json;
        if (!answer.ok()) return {};
        return common::base64_decode(answer.value().get<std::string>())
            .value_or(std::vector<std::uint8_t>{});
    }
    testing::Result open(const std::string& id, const std::filesystem::path& path) {
        return call("attachment_open", Json{{"attachmentId", id}, {"outputPath", path.string()}});
    }
    // A raw attachment whose name and key are the given bytes (not sealed).
    std::string create_raw(std::int64_t size, std::int32_t chunks) {
        // The arguments sit under "args" with snake_case names, unlike the other commands'
        // camelCase ones at the top level. The attachment has no chunks yet, and the chunks
        // uploaded later must agree with the size and count stated here.
        const auto made = call("attachment_create", Json{{"args",
                                                          {{"item_id", kItem},
                                                           {"filename_encrypted_b64", "bmFtZQ=="},
                                                           {"size_bytes", size},
                                                           {"chunk_count", chunks},
                                                           {"enc_attachment_key_b64", "a2V5"}}}});
        EXPECT_TRUE(made.ok()) << made.json;
        return made.ok() ? made.value()["attachment_id"].get<std::string>() : std::string();
    }
    // Body sizes of the chunk uploads in the order the service recorded them. Earlier uploads
    // count too unless clear_requests was called first.
    std::vector<std::size_t> uploaded_sizes() {
        std::vector<std::size_t> sizes;
        for (const auto& r : server.requests())
            if (r.route == Route::UploadAttachmentChunk) sizes.push_back(r.body.size());
        return sizes;
    }

    cloud::TestServer server;
    core::testing::TestAccount account;
    cloud::DeviceSession device;
    std::filesystem::path out_;
};

// Follows one attachment from upload through open, both lists, status and sealed download to
// removal, then sends the sealed download up again as a raw attachment. Later steps use the id and
// files of earlier ones, so their order matters.
TEST_F(AttachmentCommands, EveryAnswerHasTheInterfaceShape) {
    connect();
    // 1,048,531 bytes, the smallest content that needs two chunks, so both a full chunk and a
    // short last one are covered.
    const auto content = pattern(kPiece + 1, 2);
    const auto uploaded = upload(content);
    ASSERT_FALSE(uploaded.is_null());
    const std::string id = uploaded["attachment_id"].get<std::string>();
    EXPECT_EQ(common::json::dump(uploaded),
              R"({"attachment_id":")" + id +
                  R"(","chunk_count":2,"filename":"report.pdf","mime_type_hint":null,)"
                  R"("size_bytes":1048531})");
    EXPECT_EQ(raw_chunk(id, 1).size(), 47u);

    const auto target = out_ / "copy.pdf";
    const auto opened = open(id, target);
    ASSERT_TRUE(opened.ok()) << opened.json;
    // The answer's own text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(opened.json, R"({"size_bytes":1048531,"filename":"report.pdf"})");
    EXPECT_EQ(read_bytes(target), content);
    // The opened copy is plaintext, so only its owner may read or write it.
    EXPECT_EQ(mode_of(target), 0600u);

    const auto listed = call("attachment_list_decrypted", Json{{"itemId", kItem}});
    ASSERT_TRUE(listed.ok()) << listed.json;
    // Asserted rather than expected, because the next line indexes the first row.
    ASSERT_EQ(listed.value().size(), 1u);
    const auto row = listed.value()[0];
    EXPECT_EQ(row["id"], id);
    EXPECT_EQ(row["item_id"], kItem);
    EXPECT_EQ(row["filename"], "report.pdf");
    // The plain size, not the stored one: two sealed chunks hold 2 × 46 = 92 bytes more, 1,048,623
    // in all.
    EXPECT_EQ(row["size_bytes"], kPiece + 1);
    EXPECT_EQ(row["chunk_count"], 2);
    EXPECT_TRUE(row["mime_type_hint"].is_null());
    EXPECT_EQ(row["status"], "committed");
    // Times carry a numeric UTC offset, not the letter Z.
    EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_TRUE(row["committed_at"].get<std::string>().ends_with("+00:00"));
    // An id in braces and capitals names another item, which has none; an empty one
    // lists them all.
    EXPECT_EQ(call("attachment_list_decrypted",
                   Json{{"itemId", "{6F9619FF-8B86-4D01-B42D-00C04FC96400}"}})
                  .json,
              "[]");
    EXPECT_EQ(call("attachment_list_decrypted", Json{{"itemId", ""}}).value().size(), 1u);

    const auto raw = call("attachment_list", Json{{"itemId", kItem}});
    ASSERT_TRUE(raw.ok()) << raw.json;
    ASSERT_EQ(raw.value().size(), 1u);
    const auto record = raw.value()[0];
    EXPECT_EQ(record["id"], id);
    // The bound form: item id, size and count (28 bytes) with "report.pdf", sealed; the
    // form byte with the key, sealed.
    EXPECT_EQ(common::base64_decode(record["filename_encrypted_b64"].get<std::string>())->size(),
              28u + 10u + 46u);
    EXPECT_EQ(common::base64_decode(record["enc_attachment_key_b64"].get<std::string>())->size(),
              1u + 32u + 46u);
    EXPECT_EQ(record["status"], "committed");
    EXPECT_TRUE(record["created_at"].get<std::string>().ends_with("+00:00"));

    const auto status = call("attachment_status", Json{{"attachmentId", id}});
    EXPECT_EQ(
        status.json,
        R"({"id":")" + id + R"(","status":"committed","uploaded_chunks":[0,1],"chunk_count":2})");
    const auto down = out_ / "sealed.bin";
    const auto got =
        call("attachment_download_file", Json{{"attachmentId", id}, {"outputPath", down.string()}});
    // The download answers with the attachment's status, in the very text that attachment_status
    // gives.
    EXPECT_EQ(got.json, status.json);
    // The chunks are written one after the other without being opened: a full one of 1,048,576
    // bytes and the last of 47.
    EXPECT_EQ(std::filesystem::file_size(down), kMiB + 47);
    EXPECT_EQ(mode_of(down), 0600u);

    EXPECT_EQ(call("attachment_remove", Json{{"attachmentId", id}}).json, "null");
    // Without an item id the raw list covers all items, so the empty answer shows that nothing is
    // left after the removal.
    EXPECT_EQ(call("attachment_list", Json::object()).json, "[]");

    // The raw upload reads its piece size; the protocol keeps it at 64 KiB or more.
    constexpr std::size_t kPieces = (kMiB + 47 + 65'535) / 65'536;
    // The count is rounded up: 1,048,623 bytes make 16 pieces of 65,536 and one of 47, so 17. It
    // must be stated before any piece is sent.
    const std::string raw_id =
        create_raw(static_cast<std::int64_t>(kMiB + 47), static_cast<std::int32_t>(kPieces));
    // Drops the record of the first upload, whose two chunks would otherwise be added to the 17
    // counted below.
    server.clear_requests();
    // A piece size of 0 is raised to the 64 KiB minimum, which the 17 recorded uploads confirm.
    // The same call also commits the attachment.
    const auto sent =
        call("attachment_upload_file",
             Json{{"attachmentId", raw_id}, {"encryptedPath", down.string()}, {"chunkSize", 0}});
    ASSERT_TRUE(sent.ok()) << sent.json;
    EXPECT_EQ(sent.value()["status"], "committed");
    EXPECT_EQ(uploaded_sizes().size(), kPieces);
}

// Covers refusals found by the client (an altered or oversized chunk, a file over the limit) and
// those sent by the service (404, 413). The two kinds reach the interface under different codes.
TEST_F(AttachmentCommands, TheProtocolsRefusalsReachTheInterfaceWithTheirCodes) {
    connect();
    const std::string id = upload(pattern(100, 3))["attachment_id"].get<std::string>();
    auto flipped = raw_chunk(id, 0);
    // One bit is changed and the length kept, so nothing but the check made when the chunk is
    // unsealed can notice it.
    flipped[10] ^= 0x01;
    Injection tampered;
    // A status of 200 makes the client take the body as a proper download, so the refusal comes
    // from the content.
    tampered.status = 200;
    tampered.body = std::string(flipped.begin(), flipped.end());
    tampered.content_type = "application/octet-stream";
    // The service's own message does not get through; the expected text names the operation and
    // the HTTP status.
    Injection missing;
    missing.status = 404;
    missing.body = R"({"message":"Chunk not found"})";
    // Copied after `tampered` is filled in, so it keeps the status 200 and the content type and
    // differs in the body alone.
    Injection oversized = tampered;
    oversized.body = std::string(kMiB + 1, '\x07');
    const struct {
        const char* what;
        Injection injection;
        const char* code;
        std::string message;
    } cases[] = {
        {"tampered", tampered, "invalid_input", std::string(core::attachments::kChunkAltered)},
        {"missing", missing, "network_error", "Network error: download_chunk → 404 Not Found"},
        {"larger than a chunk", oversized, "invalid_input", "Attachment chunk is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's answer, so that each case meets its own.
        server.clear_injections();
        server.inject(Route::DownloadAttachmentChunk, c.injection);
        expect_error(open(id, out_ / "file.bin"), c.code, c.message);
        // A failed open leaves neither the target nor a partial or temporary file in its folder.
        EXPECT_TRUE(entries(out_).empty());
    }
    server.clear_injections();
    const std::string unknown = "6f9619ff-8b86-4d01-b42d-00c04fc96401";
    // An attachment the service does not know is not_found, whereas a 404 for one chunk of a known
    // attachment was a network_error above.
    expect_error(open(unknown, out_ / "file.bin"), "not_found",
                 "attachment " + unknown + " not found");
    // A target the private writer refuses is answered as internal.
    expect_error(open(id, dir_ / "no-such-folder" / "file.bin"), "internal",
                 "Export destination directory does not exist");

    const auto big = dir_ / "big.bin";
    // One byte over the limit of 25 MiB, which is 25 × 1,048,576 = 26,214,400.
    write_bytes(big, pattern(26'214'401));
    expect_error(call("attachment_upload_for_item",
                      Json{{"itemId", kItem}, {"plaintextPath", big.string()}}),
                 "invalid_input", "File too large: 26214401 bytes (max 26214400 bytes)");
    Injection refused;
    refused.status = 413;
    refused.body = "{}";
    // The file sent next has 10 bytes, far below the client's own limit, so the refusal can only
    // be the service's.
    server.inject(Route::UploadAttachmentChunk, refused);
    const auto small = dir_ / "small.bin";
    write_bytes(small, pattern(10));
    expect_error(call("attachment_upload_for_item",
                      Json{{"itemId", kItem}, {"plaintextPath", small.string()}}),
                 "network_error", "Network error: upload_chunk → 413 Payload Too Large");
}

// The vault is open and has its keys, so the cloud configuration is the one thing lacking. Several
// paths name files that do not exist, yet the configuration is what gets reported, so it is
// checked before any file is read.
TEST_F(AttachmentCommands, WithoutACloudSessionEveryCommandSaysSo) {
    unlock();
    const std::string id = "6f9619ff-8b86-4d01-b42d-00c04fc96401";
    // The arguments must be readable, or the command would fail on them first. The create
    // arguments are given as a list in field order instead of by name, which is accepted too.
    const struct {
        const char* name;
        Json args;
    } cases[] = {
        {"attachment_upload_for_item", {{"itemId", kItem}, {"plaintextPath", "/nowhere"}}},
        {"attachment_list_decrypted", Json::object()},
        {"attachment_open", {{"attachmentId", id}, {"outputPath", "/tmp/x"}}},
        {"attachment_create", {{"args", Json::array({kItem, "", 0, 0, "", nullptr})}}},
        {"attachment_upload_chunk", {{"attachmentId", id}, {"idx", 0}, {"chunkB64", ""}}},
        {"attachment_upload_file", {{"attachmentId", id}, {"encryptedPath", "/nowhere"}}},
        {"attachment_status", {{"attachmentId", id}}},
        {"attachment_commit", {{"attachmentId", id}}},
        {"attachment_list", Json::object()},
        {"attachment_download_chunk", {{"attachmentId", id}, {"idx", 0}}},
        {"attachment_download_file", {{"attachmentId", id}, {"outputPath", "/tmp/x"}}},
        {"attachment_remove", {{"attachmentId", id}}},
    };
    for (const auto& c : cases)
        expect_error(call(c.name, c.args), "internal", "Cloud sync not configured");
}

TEST_F(AttachmentCommands, RawArgumentsAreCheckedInTheirOrder) {
    connect();
    // The size and count are wrong in each call. The calls below correct one argument at a time,
    // so the error that comes back shows which argument is checked next: file name, key, then item
    // id.
    const auto create = [&](const char* name_b64, const char* key_b64, const char* item) {
        return call("attachment_create", Json{{"args",
                                               {{"item_id", item},
                                                {"filename_encrypted_b64", name_b64},
                                                {"size_bytes", -5},
                                                {"chunk_count", 100},
                                                {"enc_attachment_key_b64", key_b64}}}});
    };
    const auto message = [](const testing::Result& r) {
        return r.value()["message"].get<std::string>();
    };
    // Base64 without its padding is refused, and so is the trailing space in the key of the next
    // call.
    EXPECT_TRUE(message(create("bmFtZQ", "a2V5", "nope")).starts_with("filename_encrypted_b64: "));
    EXPECT_TRUE(
        message(create("bmFtZQ==", "a2V5 ", "nope")).starts_with("enc_attachment_key_b64: "));
    EXPECT_TRUE(message(create("bmFtZQ==", "a2V5", "nope")).starts_with("Invalid UUID: "));
    // The service judges the stated numbers.
    server.clear_requests();
    const auto judged = create("bmFtZQ==", "a2V5", kItem);
    // The expected message is taken from the answer itself, so this checks the code and leaves the
    // service's wording open.
    expect_error(judged, "network_error", judged.value()["message"].get<std::string>());
    const auto sent = server.requests();
    // Exactly one request: the refused calls above sent nothing after the record was cleared, and
    // the service's refusal is not retried.
    ASSERT_EQ(sent.size(), 1u);
    // The negative size is passed on unchanged, and a hint that was not given is left out instead
    // of being sent as null.
    EXPECT_EQ(common::json::parse(sent[0].body).value()["size_bytes"], -5);
    EXPECT_FALSE(common::json::parse(sent[0].body).value().contains("mime_type_hint"));

    const std::string id = create_raw(4, 1);
    const auto chunk = [&](const std::string& attachment, const char* b64) {
        return call("attachment_upload_chunk",
                    Json{{"attachmentId", attachment}, {"idx", 0}, {"chunkB64", b64}});
    };
    // Both arguments are bad, and the id is the one reported, so it is read before the base64.
    EXPECT_TRUE(message(chunk("nope", "!!")).starts_with("Invalid UUID: "));
    // In turn: a wrong length, a space inside, leftover bits that are not zero, and padding before
    // the end. In "AB==" the B stands for 000001, of which two bits are used and the remaining
    // 0001 should be zero.
    for (const char* bad : {"AAA", "AA A=", "AB==", "AA=A"})
        EXPECT_TRUE(message(chunk(id, bad)).starts_with("chunk_b64: ")) << bad;
    // Four bytes in one chunk, matching the size and count stated when the attachment was created.
    ASSERT_TRUE(chunk(id, "AAECAw==").ok());
    EXPECT_EQ(raw_chunk(id, 0), (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // Upper-case ids name the same attachment.
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(call("attachment_status", Json{{"attachmentId", upper}}).value()["uploaded_chunks"],
              Json::array({0}));
}

// The session is open and the cloud configured, but the v1 keys are missing. Calls with a bad id,
// a bad path or both show which check answers first.
TEST_F(AttachmentCommands, TheSealingCommandsCheckIdsKeysAndTheVaultInTheirOrder) {
    unlock(/*with_keys=*/false);
    configure(server.base_url(), device.access_token);
    const std::string needs = "Attachments require cloud sync + v1 key hierarchy";
    const auto message = [](const testing::Result& r) {
        return r.value()["message"].get<std::string>();
    };
    // The decrypted list asks for the keys before it reads its filter; upload and open
    // read their id first.
    expect_error(call("attachment_list_decrypted", Json{{"itemId", "nope"}}), "invalid_input",
                 needs);
    EXPECT_TRUE(message(call("attachment_upload_for_item",
                             Json{{"itemId", "nope"}, {"plaintextPath", "/nowhere"}}))
                    .starts_with("Invalid UUID: "));
    // With a valid id the missing keys are reported, not the missing file, so the keys are checked
    // before the path is opened.
    expect_error(
        call("attachment_upload_for_item", Json{{"itemId", kItem}, {"plaintextPath", "/nowhere"}}),
        "invalid_input", needs);
    EXPECT_TRUE(message(open("nope", out_ / "x")).starts_with("Invalid UUID: "));
    expect_error(open(kItem, out_ / "x"), "invalid_input", needs);
    // The raw commands need no keys.
    EXPECT_EQ(call("attachment_list", Json::object()).json, "[]");

    // A locked vault stops an open before anything else is looked at.
    state_->session()->lock();
    // The id is malformed as well, but the lock is what gets reported.
    expect_error(open("nope", out_ / "x"), "session_locked", "Vault is locked");
}

}  // namespace attachment_commands_test
}  // namespace
}  // namespace corvane::desktop
