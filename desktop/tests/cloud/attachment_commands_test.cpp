// The attachment commands through the program's own command table against the cloud
// service in-process: sealed round trips up and down (chunk boundaries, the 25 MiB
// limit, a 50 MiB raw file), chunks a service tampers with, swaps, drops or repeats,
// records the list leaves out, the clean-up of a failed upload, a lock during an
// open, the raw commands' argument checks and resumption, and a download killed
// while it writes.
#include "desktop/commands/attachments.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cloud/test_server.hpp"
#include "common/encoding.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/vault_fixture.hpp"
#include "crypto/sealed_blob.hpp"
#include "desktop/testing/command_harness.hpp"
#include "desktop/testing/files.hpp"

namespace corvane::desktop {
namespace {

using Json = common::json::Value;
using cloud::Injection;
using cloud::Route;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kItem = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
constexpr std::size_t kPiece = 1'048'530;
constexpr std::size_t kMiB = 1'048'576;
constexpr const char* kDecryptionFailed =
    "Decryption failed \u2014 wrong password or corrupted data";

// The environment through which the kill test hands its child the service.
constexpr const char* kChildEnv = "CORVANE_ATTACHMENT_DOWNLOAD_CHILD";

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 1) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 2166136261u ^ seed;
    for (auto& b : out) {
        x = x * 16777619u + 7;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testing::mode_of;

std::vector<std::string> entries(const std::filesystem::path& dir) {
    return testing::names_in(dir);
}

class AttachmentCommands : public testing::CommandHarness {
protected:
    void SetUp() override {
        CommandHarness::SetUp();
        out_ = dir_ / "out";
        std::filesystem::create_directories(out_);
        if (std::getenv(kChildEnv) != nullptr) return;  // the child has its own service
        cloud::AccountSpec spec;
        spec.email = account.email;
        spec.auth_hash = kHash;
        ASSERT_TRUE(server.create_account(spec));
        device = *server.create_device(account.email, "This laptop");
    }
    void unlock() {
        auto& session = *state_->session();
        session.set_v1_keys(account.material);
        session.set_db(
            core::testing::create_database(dir_ / "vault.db", core::testing::raw_key(3)));
        ASSERT_TRUE(session.unlock_with_session(account.opened()));
    }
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
    testing::Result call(const std::string& name, const Json& args) {
        return run(name, common::json::dump(args));
    }
    // Uploads `bytes` as a file named `name`; the answer's value.
    Json upload(std::span<const std::uint8_t> bytes, const std::string& name = "report.pdf") {
        const auto path = dir_ / name;
        write_bytes(path, bytes);
        const auto answer = call("attachment_upload_for_item",
                                 Json{{"itemId", kItem}, {"plaintextPath", path.string()}});
        EXPECT_TRUE(answer.ok()) << answer.json;
        return answer.ok() ? answer.value() : Json();
    }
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
        const auto made = call("attachment_create", Json{{"args",
                                                          {{"item_id", kItem},
                                                           {"filename_encrypted_b64", "bmFtZQ=="},
                                                           {"size_bytes", size},
                                                           {"chunk_count", chunks},
                                                           {"enc_attachment_key_b64", "a2V5"}}}});
        EXPECT_TRUE(made.ok()) << made.json;
        return made.ok() ? made.value()["attachment_id"].get<std::string>() : std::string();
    }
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

TEST(AttachmentShape, SizesAndCountsOutsideTheFormatAreRefused) {
    const struct {
        std::int64_t size;
        std::int32_t count;
        bool ok;
    } cases[] = {
        {0, 0, true},   {1, 1, true},   {26'214'400, 26, true},  {10, 26, true},
        {0, 1, false},  {10, 0, false}, {26'214'400, 27, false}, {26'214'401, 26, false},
        {-1, 1, false}, {1, -1, false},
    };
    for (const auto& c : cases) {
        const auto checked = commands::validate_download_shape(c.size, c.count);
        EXPECT_EQ(checked.has_value(), c.ok) << c.size << " " << c.count;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "Invalid attachment size or chunk count");
        }
    }
}

TEST_F(AttachmentCommands, SealedRoundTripsKeepEveryByteAndTheChunkLayout) {
    connect();
    const struct {
        std::size_t size;
        std::size_t chunks;
        std::size_t last_sealed;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 47},
        {kPiece, 1, kMiB},
        {kPiece + 1, 2, 47},
        {kMiB, 2, kMiB - kPiece + 46},
        {kMiB + 1, 2, kMiB - kPiece + 47},
        {26'214'400, 26, 1196},
    };
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto content = pattern(c.size, ++seed);
        const auto uploaded = upload(content);
        ASSERT_FALSE(uploaded.is_null());
        EXPECT_EQ(uploaded["size_bytes"], c.size);
        EXPECT_EQ(uploaded["chunk_count"], c.chunks);
        EXPECT_EQ(uploaded["filename"], "report.pdf");
        EXPECT_TRUE(uploaded["mime_type_hint"].is_null());
        const std::string id = uploaded["attachment_id"].get<std::string>();
        if (c.chunks > 0) {
            EXPECT_EQ(raw_chunk(id, 0).size(), c.chunks == 1 ? c.last_sealed : kMiB);
            EXPECT_EQ(raw_chunk(id, static_cast<int>(c.chunks) - 1).size(), c.last_sealed);
        }

        const auto target = out_ / ("copy-" + std::to_string(c.size));
        const auto opened = open(id, target);
        ASSERT_TRUE(opened.ok()) << opened.json;
        EXPECT_EQ(opened.json,
                  R"({"size_bytes":)" + std::to_string(c.size) + R"(,"filename":"report.pdf"})");
        EXPECT_EQ(read_bytes(target), content);
        EXPECT_EQ(mode_of(target), 0600u);
    }
    const auto listed = call("attachment_list_decrypted", Json{{"itemId", kItem}});
    ASSERT_TRUE(listed.ok()) << listed.json;
    ASSERT_EQ(listed.value().size(), std::size(cases));
    EXPECT_EQ(listed.value()[0]["filename"], "report.pdf");
    EXPECT_EQ(listed.value()[0]["status"], "committed");
    EXPECT_EQ(listed.value()[0]["item_id"], kItem);
    EXPECT_TRUE(listed.value()[0]["created_at"].get<std::string>().ends_with("+00:00"));
    // Another item has none; no filter lists them all.
    EXPECT_EQ(call("attachment_list_decrypted",
                   Json{{"itemId", "{6F9619FF-8B86-4D01-B42D-00C04FC96400}"}})
                  .json,
              "[]");
    EXPECT_EQ(call("attachment_list_decrypted", Json{{"itemId", ""}}).value().size(),
              std::size(cases));

    // Over the limit: refused before anything is sent.
    const auto big = dir_ / "big.bin";
    write_bytes(big, pattern(26'214'401));
    server.clear_requests();
    expect_error(call("attachment_upload_for_item",
                      Json{{"itemId", kItem}, {"plaintextPath", big.string()}}),
                 "invalid_input", "File too large: 26214401 bytes (max 26214400 bytes)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AttachmentCommands, RawRoundTripsCarryTheBytesAsTheyAre) {
    connect();
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB, kMiB + 1, 50 * kMiB}) {
        SCOPED_TRACE(size);
        const auto content = pattern(size, 9);
        const auto source = dir_ / "sealed.bin";
        write_bytes(source, content);
        const std::string id = create_raw(static_cast<std::int64_t>(size),
                                          static_cast<std::int32_t>((size + kMiB - 1) / kMiB));
        const auto sent = call("attachment_upload_file",
                               Json{{"attachmentId", id}, {"encryptedPath", source.string()}});
        ASSERT_TRUE(sent.ok()) << sent.json;
        EXPECT_EQ(sent.value()["status"], "committed");

        const auto target = out_ / "down.bin";
        const auto got = call("attachment_download_file",
                              Json{{"attachmentId", id}, {"outputPath", target.string()}});
        ASSERT_TRUE(got.ok()) << got.json;
        EXPECT_EQ(got.value()["chunk_count"], (size + kMiB - 1) / kMiB);
        EXPECT_TRUE(read_bytes(target) == content);
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(entries(out_), std::vector<std::string>{"down.bin"});
        ASSERT_TRUE(call("attachment_remove", Json{{"attachmentId", id}}).ok());
    }
}

TEST_F(AttachmentCommands, OpenRefusesChunksTheServiceTamperedSwappedDroppedOrRepeated) {
    connect();
    const auto content = pattern(kPiece + 10, 3);
    const std::string id = upload(content)["attachment_id"].get<std::string>();
    const std::string other =
        upload(pattern(100, 4), "other.txt")["attachment_id"].get<std::string>();
    const auto first = raw_chunk(id, 0);
    const auto foreign = raw_chunk(other, 0);
    auto flipped = first;
    flipped[100] ^= 0x01;
    const auto body = [](std::span<const std::uint8_t> bytes) {
        Injection injection;
        injection.status = 200;
        injection.body = std::string(bytes.begin(), bytes.end());
        injection.content_type = "application/octet-stream";
        return injection;
    };
    Injection missing;
    missing.status = 404;
    missing.body = R"({"message":"Chunk not found"})";
    const std::vector<std::uint8_t> oversized(kMiB + 1, 7);

    const struct {
        const char* what;
        Injection injection;
        std::size_t count;
        const char* code;
        std::string message;
    } cases[] = {
        {"tampered", body(flipped), 1, "wrong_password", kDecryptionFailed},
        {"from another attachment", body(foreign), 1, "wrong_password", kDecryptionFailed},
        {"missing", missing, 1, "network_error", "Network error: download_chunk → 404 Not Found"},
        {"the first one repeated", body(first), 2, "invalid_input",
         "Attachment size does not match its metadata"},
        {"larger than a chunk", body(oversized), 1, "invalid_input",
         "Attachment chunk is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_injections();
        server.inject(Route::DownloadAttachmentChunk, c.injection, c.count);
        expect_error(open(id, out_ / "file.bin"), c.code, c.message);
        EXPECT_TRUE(entries(out_).empty());
    }
    server.clear_injections();
    ASSERT_TRUE(open(id, out_ / "file.bin").ok());
    EXPECT_EQ(read_bytes(out_ / "file.bin"), content);
}

TEST_F(AttachmentCommands, TheListLeavesOutRecordsThatDoNotOpenUnderThisVault) {
    connect();
    const crypto::Key32 key(std::span<const std::uint8_t, 32>(pattern(32, 5).data(), 32));
    const auto vault_key = state_->session()->get_v1_keys()->vault_key;
    const auto other_vault = crypto::VaultKey::generate().value();
    const auto seal = [](const crypto::Key32& k, std::span<const std::uint8_t> plain) {
        return Json(crypto::aead::encrypt(k, plain).value());
    };
    const std::string name = "plan.txt";
    const std::span<const std::uint8_t> name_bytes(
        reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    const std::uint8_t bad_utf8[] = {0xff, 0xfe};
    const auto record = [&](unsigned n, Json enc_key, Json sealed_name) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
        Json r{{"id", id},
               {"item_id", kItem},
               {"filename_encrypted", std::move(sealed_name)},
               {"size_bytes", 5},
               {"chunk_count", 1},
               {"status", "committed"},
               {"created_at", "2026-01-02T03:04:05Z"}};
        if (!enc_key.is_null()) r["enc_attachment_key"] = std::move(enc_key);
        return r;
    };
    const Json records = Json::array({
        record(1, seal(vault_key, key.bytes()), seal(key, name_bytes)),
        record(2, nullptr, seal(key, name_bytes)),
        record(3, seal(other_vault, key.bytes()), seal(key, name_bytes)),
        record(4, seal(vault_key, std::span(key.bytes()).first(31)), seal(key, name_bytes)),
        record(5, seal(vault_key, key.bytes()), seal(key, bad_utf8)),
        record(6, seal(vault_key, key.bytes()), seal(other_vault, name_bytes)),
        record(7, seal(vault_key, key.bytes()), seal(key, name_bytes)),
    });
    Injection listed;
    listed.status = 200;
    listed.body = common::json::dump(records);
    server.inject(Route::ListAttachments, listed);
    const auto answer = call("attachment_list_decrypted", Json::object());
    ASSERT_TRUE(answer.ok()) << answer.json;
    EXPECT_EQ(
        answer.json,
        R"([{"id":"00000000-0000-4000-8000-000000000001","item_id":")" + std::string(kItem) +
            R"(","filename":"plan.txt","size_bytes":5,"chunk_count":1,"mime_type_hint":null,)"
            R"("status":"committed","created_at":"2026-01-02T03:04:05+00:00","committed_at":null},)"
            R"({"id":"00000000-0000-4000-8000-000000000007","item_id":")" +
            std::string(kItem) +
            R"(","filename":"plan.txt","size_bytes":5,"chunk_count":1,"mime_type_hint":null,)"
            R"("status":"committed","created_at":"2026-01-02T03:04:05+00:00","committed_at":null}])");
}

TEST_F(AttachmentCommands, AFailedUploadRemovesWhatItCreated) {
    connect();
    Injection refused;
    refused.status = 413;
    refused.body = "{}";
    Injection empty_commit;
    empty_commit.status = 204;
    empty_commit.body = "";
    const struct {
        const char* what;
        Route route;
        Injection injection;
        std::string message;
    } cases[] = {
        {"a chunk refused", Route::UploadAttachmentChunk, refused,
         "Network error: upload_chunk → 413 Payload Too Large"},
        {"a commit without a body", Route::CommitAttachment, empty_commit, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.inject(c.route, c.injection);
        const auto path = dir_ / "two.bin";
        write_bytes(path, pattern(kPiece + 5));
        server.clear_requests();
        const auto failed = call("attachment_upload_for_item",
                                 Json{{"itemId", kItem}, {"plaintextPath", path.string()}});
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.value()["code"], "network_error") << failed.json;
        if (!c.message.empty()) {
            EXPECT_EQ(failed.value()["message"], c.message);
        }
        EXPECT_EQ(server.count(Route::RemoveAttachment), 1u);
        EXPECT_EQ(call("attachment_list", Json::object()).json, "[]");
    }
    EXPECT_EQ(uploaded_sizes().size(), 2u);  // the commit case sent both chunks
}

TEST_F(AttachmentCommands, ALockDuringAnOpenStopsItBeforeTheNextChunk) {
    connect();
    const std::string id = upload(pattern(3 * kPiece))["attachment_id"].get<std::string>();
    auto gate = std::make_shared<cloud::Gate>();
    Injection held;
    held.gate = gate;
    server.inject(Route::DownloadAttachmentChunk, held);
    std::thread locker([&] {
        ASSERT_TRUE(gate->wait_held(1, std::chrono::seconds(30)));
        state_->session()->lock();
        gate->release();
    });
    const auto answer = open(id, out_ / "file.bin");
    locker.join();
    expect_error(answer, "session_locked", "Attachment download session changed");
    EXPECT_TRUE(entries(out_).empty());
    EXPECT_EQ(server.count(Route::DownloadAttachmentChunk), 1u);
}

TEST_F(AttachmentCommands, WithoutACloudSessionEveryCommandSaysSo) {
    unlock();
    const std::string id = "6f9619ff-8b86-4d01-b42d-00c04fc96401";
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
    EXPECT_TRUE(message(create("bmFtZQ", "a2V5", "nope")).starts_with("filename_encrypted_b64: "));
    EXPECT_TRUE(
        message(create("bmFtZQ==", "a2V5 ", "nope")).starts_with("enc_attachment_key_b64: "));
    EXPECT_TRUE(message(create("bmFtZQ==", "a2V5", "nope")).starts_with("Invalid UUID: "));
    // The service judges the stated numbers.
    server.clear_requests();
    const auto judged = create("bmFtZQ==", "a2V5", kItem);
    expect_error(judged, "network_error", judged.value()["message"].get<std::string>());
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(common::json::parse(sent[0].body).value()["size_bytes"], -5);
    EXPECT_FALSE(common::json::parse(sent[0].body).value().contains("mime_type_hint"));

    const std::string id = create_raw(4, 1);
    const auto chunk = [&](const std::string& attachment, const char* b64) {
        return call("attachment_upload_chunk",
                    Json{{"attachmentId", attachment}, {"idx", 0}, {"chunkB64", b64}});
    };
    EXPECT_TRUE(message(chunk("nope", "!!")).starts_with("Invalid UUID: "));
    for (const char* bad : {"AAA", "AA A=", "AB==", "AA=A"})
        EXPECT_TRUE(message(chunk(id, bad)).starts_with("chunk_b64: ")) << bad;
    ASSERT_TRUE(chunk(id, "AAECAw==").ok());
    EXPECT_EQ(raw_chunk(id, 0), (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // Upper-case ids name the same attachment.
    std::string upper = id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(call("attachment_status", Json{{"attachmentId", upper}}).value()["uploaded_chunks"],
              Json::array({0}));
}

TEST_F(AttachmentCommands, RawUploadCutsItsPiecesAndSkipsThoseTheServiceHolds) {
    connect();
    const auto file = dir_ / "sealed.bin";
    write_bytes(file, pattern(200'000));
    const struct {
        Json chunk_size;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {0, {65'536, 65'536, 65'536, 3'392}},
        {1000, {65'536, 65'536, 65'536, 3'392}},
        {65'537, {65'537, 65'537, 65'537, 3'389}},
        {nullptr, {200'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(common::json::dump(c.chunk_size));
        const std::string id = create_raw(200'000, static_cast<std::int32_t>(c.pieces.size()));
        server.clear_requests();
        const auto sent = call("attachment_upload_file", Json{{"attachmentId", id},
                                                              {"encryptedPath", file.string()},
                                                              {"chunkSize", c.chunk_size}});
        ASSERT_TRUE(sent.ok()) << sent.json;
        EXPECT_EQ(uploaded_sizes(), c.pieces);
    }

    // Resumed: the pieces already held are not sent again.
    const std::string id = create_raw(200'000, 4);
    const auto bytes = pattern(200'000);
    for (const int index : {0, 2}) {
        const auto piece =
            std::span(bytes).subspan(static_cast<std::size_t>(index) * 65'536, 65'536);
        ASSERT_TRUE(
            call("attachment_upload_chunk", Json{{"attachmentId", id},
                                                 {"idx", index},
                                                 {"chunkB64", common::base64_encode(piece)}})
                .ok());
    }
    server.clear_requests();
    const auto resumed =
        call("attachment_upload_file",
             Json{{"attachmentId", id}, {"encryptedPath", file.string()}, {"chunkSize", 0}});
    ASSERT_TRUE(resumed.ok()) << resumed.json;
    EXPECT_EQ(resumed.value()["uploaded_chunks"], Json::array({0, 1, 2, 3}));
    EXPECT_EQ(uploaded_sizes(), (std::vector<std::size_t>{65'536, 3'392}));
    const auto target = out_ / "back.bin";
    ASSERT_TRUE(call("attachment_download_file",
                     Json{{"attachmentId", id}, {"outputPath", target.string()}})
                    .ok());
    EXPECT_EQ(read_bytes(target), bytes);
}

// Run only as the child of the kill test: downloads the attachment its parent names
// with the file size limited, so that the kernel stops it part-way through the file.
TEST_F(AttachmentCommands, DownloadChildWritesUntilStopped) {
    const char* handed = std::getenv(kChildEnv);
    if (handed == nullptr) GTEST_SKIP() << "run by the kill test only";
    const std::string text(handed);
    const auto url_end = text.find('\n');
    const auto token_end = text.find('\n', url_end + 1);
    const auto id_end = text.find('\n', token_end + 1);
    unlock();  // a cloud configuration belongs to an unlocked session
    configure(text.substr(0, url_end), text.substr(url_end + 1, token_end - url_end - 1));
    const std::string id = text.substr(token_end + 1, id_end - token_end - 1);
    const std::string target = text.substr(id_end + 1);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)call("attachment_download_file", Json{{"attachmentId", id}, {"outputPath", target}});
    ::_exit(0);  // not reached: the write is cut off by the signal
}

TEST_F(AttachmentCommands, ADownloadKilledWhileWritingLeavesNothingUnderItsName) {
    connect();
    const std::string id = create_raw(3 * kMiB, 3);
    const auto source = dir_ / "sealed.bin";
    write_bytes(source, pattern(3 * kMiB));
    ASSERT_TRUE(call("attachment_upload_file",
                     Json{{"attachmentId", id}, {"encryptedPath", source.string()}})
                    .ok());
    const auto target = out_ / "download.bin";
    const std::string handed =
        server.base_url() + "\n" + device.access_token + "\n" + id + "\n" + target.string();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
        ::setenv(kChildEnv, handed.c_str(), 1);
        ::execl("/proc/self/exe", "attachment-download-child",
                "--gtest_filter=AttachmentCommands.DownloadChildWritesUntilStopped",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's own data folder, which its harness had no chance to remove.
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() /
        ("corvane-commands-" + std::to_string(child) + "-DownloadChildWritesUntilStopped"));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // Beside the missing final name only the hidden temporary file, cut off.
    const auto names = entries(out_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".download.bin.") && names[0].ends_with(".tmp")) << names[0];
    EXPECT_EQ(std::filesystem::file_size(out_ / names[0]), 64u * 1024);
}

}  // namespace
}  // namespace corvane::desktop
