// The attachment protocol against the cloud service in-process, on a signed-in device
// of its own: sealed round trips up and down (chunk boundaries, the 25 MiB limit, a
// 50 MiB raw file), chunks a service tampers with, swaps, drops or repeats, records
// the list leaves out, the clean-up of a failed upload, a lock or a new configuration
// during an open, files an upload cannot seal, raw resumption, and a download killed
// while it writes.
#include "core/attachments/attachments.hpp"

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
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client_tests/sync_device.hpp"
#include "cloud/test_server.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "common/testing/temp_dir.hpp"
#include "core/attachments/chunk_transfer.hpp"
#include "core/rest/curl_transport.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/tests/test_support.hpp"

namespace corvane::core::attachments {
namespace {
namespace attachments_test {

namespace fs = std::filesystem;
namespace sp = sync_protocol;
using Json = common::json::Value;
using cloud::Injection;
using cloud::Route;
using Kind = CoreError::Kind;

const common::Uuid kItem = *common::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc964ff");
// The plaintext of a full chunk, 46 bytes less than kMiB, which is what sealing adds. It is
// written as a number, so a changed chunk size in the program makes the layout cases fail.
constexpr std::size_t kPiece = 1'048'530;
constexpr std::size_t kMiB = 1'048'576;
constexpr const char* kDecryptionFailed =
    "Decryption failed \u2014 wrong password or corrupted data";

// The environment through which the kill test hands its child the service.
constexpr const char* kChildEnv = "CORVANE_ATTACHMENT_DOWNLOAD_CHILD";

// Gives the same bytes for the same size and seed, so a test can build its expected content again
// without keeping it. The state wraps at 32 bits, and each byte is taken from its top eight bits.
// A longer pattern starts with the shorter one of the same seed.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 1) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 2166136261u ^ seed;
    for (auto& b : out) {
        x = x * 16777619u + 7;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// In one read: the files here are up to 50 MiB, too many for a byte at a time unoptimised.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // Each failure gives an empty vector, which looks like an empty file. A test with empty
    // content therefore needs another check that the file exists.
    if (error || !in) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return {};
    return bytes;
}

// Copies the secret out so that it can be compared with a plain vector.
std::vector<std::uint8_t> bytes_of(const common::SecretBytes& secret) {
    return {secret.data(), secret.data() + secret.size()};
}

// Keeps only the permission bits; 0 also stands for a file that cannot be examined, so a missing
// file fails a comparison with 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory is iterated in no defined order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

template <class T>
void expect_refused(const CoreResult<T>& result, Kind kind, std::string_view message) {
    // An ASSERT leaves only this helper, so the calling test goes on after a failure. It has to
    // come first, because error() may be read only when there is no value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind) << result.error().message();
    EXPECT_EQ(result.error().message(), message);
}

// Gives each test its own service, account and signed-in device. The test body stays on its own
// thread and calls run(), which starts a coroutine on io_, served by two threads, and blocks until
// it has finished. The helpers take a new Context for each call, so they follow `device` when a
// test replaces it.
class AttachmentProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        // Started before the early return for the child, because the child also calls run() and
        // would wait for ever without a thread serving io_.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        if (std::getenv(kChildEnv) != nullptr) return;  // the child has its own service
        // The account has to exist on the service before a device signs in with it.
        ASSERT_TRUE(account_.register_with(server));
        device = std::make_unique<cloud::testing::SyncDevice>("attachments", account_, server, 7);
        ASSERT_TRUE(device->ready());
        out_ = device->dir.path() / "out";
        fs::create_directories(out_);
    }
    void TearDown() override {
        // The guard goes first: while it exists io_.run() does not return, and the joins below
        // would never end.
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    template <class Awaitable>
    auto run(Awaitable task) {
        // The future carries the coroutine's result, or its exception, back to the test thread,
        // which blocks in get().
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }
    Context context() {
        auto made = connect(*device->session, *device->manager, transport_, pool_);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        return std::move(*made);
    }
    // The device's own temporary folder, which also holds the source files of the uploads.
    fs::path dir() const { return device->dir.path(); }

    // Uploads `bytes` as a file named `name`.
    UploadedAttachment upload(std::span<const std::uint8_t> bytes,
                              const std::string& name = "report.pdf") {
        const auto path = dir() / name;
        write_bytes(path, bytes);
        const auto ctx = context();
        auto uploaded = run(upload_for_item(ctx, kItem, path.string(), std::nullopt));
        EXPECT_TRUE(uploaded.has_value()) << uploaded.error().message();
        return uploaded ? std::move(*uploaded) : UploadedAttachment{};
    }
    // Fetches a chunk as the service holds it, still sealed, so that tests can measure it, alter
    // it or serve it in another place.
    std::vector<std::uint8_t> raw_chunk(const common::Uuid& id, std::int32_t index) {
        const auto ctx = context();
        auto chunk = run(download_chunk(ctx, id, index));
        EXPECT_TRUE(chunk.has_value()) << chunk.error().message();
        return chunk ? std::move(*chunk) : std::vector<std::uint8_t>{};
    }
    CoreResult<OpenedAttachment> open(const common::Uuid& id) {
        // The binding is taken before the lookup and the chunks, so a change of session during the
        // open can be noticed against it.
        auto binding = bind_download(*device->session, *device->manager);
        if (!binding) return std::unexpected(binding.error());
        const auto ctx = context();
        return run(open_attachment(ctx, *binding, id));
    }
    // A raw attachment whose name and key are the given bytes (not sealed).
    common::Uuid create_raw(std::int64_t size, std::int32_t chunks) {
        const auto ctx = context();
        // The name and key are plain text here. The raw upload and download carry bytes without
        // opening them, so this is enough for them, but such a row cannot be opened.
        auto made = run(create_attachment(
            ctx, sp::CreateAttachmentRequest{.item_id = kItem,
                                             .filename_encrypted = {'n', 'a', 'm', 'e'},
                                             .size_bytes = size,
                                             .chunk_count = chunks,
                                             .enc_attachment_key = {'k', 'e', 'y'}}));
        EXPECT_TRUE(made.has_value()) << made.error().message();
        return made ? made->attachment_id : common::Uuid{};
    }
    // Body sizes of the chunk uploads logged since the last clear_requests, in the order the
    // service logged them.
    std::vector<std::size_t> uploaded_sizes() {
        std::vector<std::size_t> sizes;
        for (const auto& r : server.requests())
            if (r.route == Route::UploadAttachmentChunk) sizes.push_back(r.body.size());
        return sizes;
    }

    // The service keeps its state on disk as a deployed one does: held in memory, every
    // chunk's megabyte sits in the chunk table's rows, which SQLite copies whole at each
    // step of a lookup, and the cases would spend their time there.
    // A child killed mid-download has no service of this fixture, so it leaves no folder.
    static std::optional<common::testing::TempDir> service_folder() {
        if (std::getenv(kChildEnv) != nullptr) return std::nullopt;
        return std::optional<common::testing::TempDir>(std::in_place, "attachments-service");
    }
    // Declared before the server, whose initializer reads it; members are destroyed in reverse
    // order, so the folder also outlives the server.
    std::optional<common::testing::TempDir> service_dir_ = service_folder();
    cloud::TestServer server{{}, service_dir_ ? service_dir_->path() : fs::path{}};
    // Held by pointer so that a test can replace it after locking or clearing it.
    std::unique_ptr<cloud::testing::SyncDevice> device;
    fs::path out_;
    cloud::testing::SyncAccount account_;
    // Longer than the program's own limit: a busy machine slows the sanitised service,
    // and no case here is about time.
    rest::CurlTransport transport_{{.timeout = std::chrono::seconds(60)}};
    boost::asio::io_context io_;
    // Keeps io_.run() from returning while no coroutine is pending, such as between two calls of
    // run().
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    boost::asio::thread_pool pool_{2};
};

TEST(AttachmentShape, SizesAndCountsOutsideTheFormatAreRefused) {
    // The accepted rows include both limits exactly, and 10 bytes in 26 chunks, since the count is
    // not checked against the size. The refused rows have one side zero, go one over a limit or
    // are negative: -1 chunks reads as 4,294,967,295 unsigned and exceeds 26.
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
        const auto checked = validate_download_shape(c.size, c.count);
        EXPECT_EQ(checked.has_value(), c.ok) << c.size << " " << c.count;
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), Kind::InvalidArgument);
            EXPECT_EQ(checked.error().message(), "Invalid attachment size or chunk count");
        }
    }
}

TEST_F(AttachmentProtocol, SealedRoundTripsKeepEveryByteAndTheChunkLayout) {
    // The sealed length of the last chunk is its plaintext plus 46. A file of kMiB bytes leaves 46
    // for its second chunk, which makes 92. The largest file fills 25 pieces, 26,213,250 bytes,
    // and leaves 1,150, which makes 1,196.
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
    // Each case gets other content, so bytes from an earlier attachment could not pass for the
    // present one.
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto content = pattern(c.size, ++seed);
        const auto uploaded = upload(content);
        EXPECT_EQ(uploaded.size_bytes, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(uploaded.chunk_count, static_cast<std::int32_t>(c.chunks));
        EXPECT_EQ(uploaded.filename, "report.pdf");
        EXPECT_FALSE(uploaded.mime_type_hint.has_value());
        // An empty file has no chunk to fetch. With a single chunk the first is also the last, so
        // it has the last one's length and not a full one.
        if (c.chunks > 0) {
            EXPECT_EQ(raw_chunk(uploaded.id, 0).size(), c.chunks == 1 ? c.last_sealed : kMiB);
            EXPECT_EQ(raw_chunk(uploaded.id, static_cast<std::int32_t>(c.chunks) - 1).size(),
                      c.last_sealed);
        }
        const auto opened = open(uploaded.id);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(opened->filename, "report.pdf");
        EXPECT_TRUE(bytes_of(opened->plaintext) == content);
    }
    const auto ctx = context();
    const auto listed = run(list_decrypted(ctx, kItem));
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // All cases went to the same item under the same name, so the list must hold one row for each
    // of them, the empty file included.
    ASSERT_EQ(listed->size(), std::size(cases));
    EXPECT_EQ((*listed)[0].filename, "report.pdf");
    EXPECT_EQ((*listed)[0].status, "committed");
    EXPECT_EQ((*listed)[0].item_id, kItem);
    EXPECT_TRUE((*listed)[0].committed_at.has_value());
    // Another item has none; no filter lists them all.
    const auto other =
        run(list_decrypted(ctx, *common::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc96400")));
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty());
    EXPECT_EQ(run(list_decrypted(ctx, std::nullopt)).value().size(), std::size(cases));

    // Over the limit: refused before anything is sent.
    const auto big = dir() / "big.bin";
    // One byte over the limit.
    write_bytes(big, pattern(26'214'401));
    // Clears the log of the earlier round trips, so that the empty log below speaks for this
    // upload alone.
    server.clear_requests();
    expect_refused(run(upload_for_item(ctx, kItem, big.string(), std::nullopt)),
                   Kind::InvalidArgument, "File too large: 26214401 bytes (max 26214400 bytes)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AttachmentProtocol, UploadRefusesFilesItCannotReadOrName) {
    const auto folder = dir() / "folder";
    fs::create_directories(folder);
    // The quotation mark in the name shows that the path is escaped in the message, where it
    // appears behind a backslash.
    const std::string missing = (dir() / "missing\"one").string();
    // The paths fail at different stages: reading the metadata, reading the content, finding a
    // last component to use as the name, and the size limit. The folder's `..` and the root exist
    // but yield no file name. The numbers 2 and 21 are the Linux codes for a missing file and for
    // a directory.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "read metadata \"" + (dir() / "missing\\\"one").string() +
                      "\": No such file or directory (os error 2)"},
        {folder.string(), "read \"" + folder.string() + "\": Is a directory (os error 21)"},
        {(folder / "..").string(), "invalid filename: " + (folder / "..").string()},
        {"/", "invalid filename: /"},
        // A device that never ends is read only up to the limit.
        {"/dev/zero", "File too large: more than 26214400 bytes (max 26214400 bytes)"},
    };
    const auto ctx = context();
    server.clear_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_refused(run(upload_for_item(ctx, kItem, c.path, std::nullopt)),
                       Kind::InvalidArgument, c.message);
    }
    // A single check after the loop covers all cases: none of them may have created an attachment
    // on the service.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AttachmentProtocol, RawRoundTripsCarryTheBytesAsTheyAre) {
    // The 50 MiB file is twice what a sealed attachment may hold, so the 25 MiB limit does not
    // apply to raw transfers. The sizes around kMiB test the border between one chunk and two.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB, kMiB + 1, 50 * kMiB}) {
        SCOPED_TRACE(size);
        const auto content = pattern(size, 9);
        const auto source = dir() / "sealed.bin";
        write_bytes(source, content);
        // Raw pieces are a whole kMiB because nothing is added to them: 0 bytes need 0 chunks,
        // kMiB + 1 need 2 and 50 MiB need 50.
        const auto id = create_raw(static_cast<std::int64_t>(size),
                                   static_cast<std::int32_t>((size + kMiB - 1) / kMiB));
        const auto ctx = context();
        const auto sent = run(upload_file(ctx, id, source.string(), std::nullopt));
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
        EXPECT_EQ(sent->status, "committed");

        // The same name in each round, so from the second round on the download has to replace an
        // existing file.
        const auto target = out_ / "down.bin";
        const auto got = run(download_file(ctx, id, target.string()));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->chunk_count, static_cast<std::int32_t>((size + kMiB - 1) / kMiB));
        EXPECT_TRUE(read_bytes(target) == content);
        // Only the owner may read or write the download. For the empty file this also proves that
        // it exists, since read_bytes gives the same empty result for a missing one.
        EXPECT_EQ(mode_of(target), 0600u);
        // The target must be the only entry: no temporary file may stay beside it.
        EXPECT_EQ(entries(out_), std::vector<std::string>{"down.bin"});
        const auto removed = run(remove_attachment(ctx, id));
        ASSERT_TRUE(removed.has_value()) << removed.error().message();
    }
}

TEST_F(AttachmentProtocol, OpenRefusesChunksTheServiceTamperedSwappedDroppedOrRepeated) {
    // Two chunks, a full one and one of 10 bytes, so that a repeated first chunk has a second
    // place to turn up in.
    const auto content = pattern(kPiece + 10, 3);
    const auto id = upload(content).id;
    const auto other = upload(pattern(100, 4), "other.txt").id;
    const auto first = raw_chunk(id, 0);
    const auto foreign = raw_chunk(other, 0);
    auto flipped = first;
    // Byte 100 lies behind anything the 46 bytes of overhead could put in front, so the flip hits
    // the ciphertext and leaves the length and the algorithm byte as they were.
    flipped[100] ^= 0x01;
    // Makes the service answer a chunk download with these bytes as an ordinary success, so the
    // refusal has to come from the client's own checks.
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
    // One byte more than a sealed chunk may have. Its content does not matter, since the length is
    // refused before decryption.
    const std::vector<std::uint8_t> oversized(kMiB + 1, 7);

    // `count` says how many downloads get the forged answer. The repeated chunk needs two: at
    // index 0 it is the right one and opens, and at index 1 its binding no longer matches.
    const struct {
        const char* what;
        Injection injection;
        std::size_t count;
        Kind kind;
        std::string message;
    } cases[] = {
        {"tampered", body(flipped), 1, Kind::InvalidArgument, std::string(kChunkAltered)},
        {"from another attachment", body(foreign), 1, Kind::InvalidArgument,
         std::string(kChunkAltered)},
        {"missing", missing, 1, Kind::Network, "Network error: download_chunk → 404 Not Found"},
        {"the first one repeated", body(first), 2, Kind::InvalidArgument,
         std::string(kChunkAltered)},
        {"larger than a chunk", body(oversized), 1, Kind::InvalidArgument,
         "Attachment chunk is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed open may leave forged answers unused, and they would otherwise reach the next
        // case.
        server.clear_injections();
        server.inject(Route::DownloadAttachmentChunk, c.injection, c.count);
        expect_refused(open(id), c.kind, c.message);
    }
    server.clear_injections();
    // With the forged answers gone the same attachment opens, so the refusals came from the
    // answers and not from what was stored.
    const auto opened = open(id);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(bytes_of(opened->plaintext) == content);
    // An id the service does not list.
    const auto unknown = *common::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc96401");
    expect_refused(open(unknown), Kind::NotFound,
                   "attachment 6f9619ff-8b86-4d01-b42d-00c04fc96401 not found");
}

// What a service can answer about an attachment of the bound form with the records and
// chunks it holds: chunks in another order, a record cut short or emptied, moved to
// another item, or another item's attachment under this one's id. Each open fails with
// an error that says so, and the list does not show the altered record.
TEST_F(AttachmentProtocol, OpenRefusesARecordOrChunksTheServiceRearranged) {
    // Three chunks, the first two of them full. Exchanging those two changes no length and no
    // count, so only the index in their binding can give it away.
    const auto content = pattern(2 * kPiece + 10, 11);
    const auto id = upload(content).id;
    const auto elsewhere = *common::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc96402");
    const auto ctx = context();
    const auto other_path = dir() / "other.bin";
    // Same size and chunk count as the first attachment but other content, so its record differs
    // from the expected one in the sealed item id alone.
    write_bytes(other_path, pattern(2 * kPiece + 10, 12));
    const auto other = run(upload_for_item(ctx, elsewhere, other_path.string(), std::nullopt));
    ASSERT_TRUE(other.has_value());

    const auto records = run(list_attachments(ctx, std::nullopt)).value();
    // Returns a copy that the cases below may alter freely. The id has to be in the list, since
    // the result of the search is dereferenced without a check.
    const auto record_of = [&](const common::Uuid& which) {
        return *std::find_if(records.begin(), records.end(),
                             [&](const sp::AttachmentInfo& r) { return r.id == which; });
    };
    const auto listing = [](std::vector<sp::AttachmentInfo> rows) {
        Injection injection;
        injection.status = 200;
        injection.body = common::json::write(rows);
        return injection;
    };
    const auto chunk = [](std::vector<std::uint8_t> bytes) {
        Injection injection;
        injection.status = 200;
        injection.body = std::string(bytes.begin(), bytes.end());
        injection.content_type = "application/octet-stream";
        return injection;
    };
    // Two chunks with exactly two pieces is a consistent shape that validate_download_shape
    // accepts; only the sealed size and count contradict it.
    auto cut = record_of(id);
    cut.chunk_count = 2;
    cut.size_bytes = static_cast<std::int64_t>(2 * kPiece);
    // Zero bytes in zero chunks is a valid shape as well. Without the sealed record this would
    // open as an empty file without a single chunk being asked for.
    auto emptied = record_of(id);
    emptied.chunk_count = 0;
    emptied.size_bytes = 0;
    auto moved = record_of(id);
    moved.item_id = elsewhere;
    // Takes the other attachment's key and record but states this one's id and item, so what the
    // listing says fits the request and only the item id inside the record does not.
    auto swapped = record_of(other->id);
    swapped.id = id;
    swapped.item_id = kItem;

    // An empty `listed` leaves the service's true list in place, and then the binding of the
    // chunks has to catch the change. The rows with a forged list are caught by the record,
    // whatever the chunks are.
    const struct {
        const char* what;
        std::vector<sp::AttachmentInfo> listed;
        std::vector<std::vector<std::uint8_t>> chunks;  // answered in turn, if any
        std::string message;
    } cases[] = {
        {"chunks 0 and 1 exchanged",
         {},
         {raw_chunk(id, 1), raw_chunk(id, 0)},
         std::string(kChunkAltered)},
        {"count and size lowered", {cut}, {}, std::string(kRecordAltered)},
        {"count and size zero", {emptied}, {}, std::string(kRecordAltered)},
        {"moved to another item", {moved}, {}, std::string(kRecordAltered)},
        {"another item's record and chunks",
         {swapped},
         {raw_chunk(other->id, 0), raw_chunk(other->id, 1), raw_chunk(other->id, 2)},
         std::string(kRecordAltered)},
        {"another item's chunks under this record",
         {},
         {raw_chunk(other->id, 0), raw_chunk(other->id, 1), raw_chunk(other->id, 2)},
         std::string(kChunkAltered)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_injections();
        if (!c.listed.empty()) {
            // The open's lookup and the list's both see the forged record.
            server.inject(Route::ListAttachments, listing(c.listed), 2);
        }
        for (const auto& bytes : c.chunks)
            server.inject(Route::DownloadAttachmentChunk, chunk(bytes));
        expect_refused(open(id), Kind::InvalidArgument, c.message);
        // A forged row must be left out of the list while the call itself still succeeds.
        if (!c.listed.empty()) {
            const auto shown = run(list_decrypted(ctx, kItem));
            ASSERT_TRUE(shown.has_value());
            EXPECT_TRUE(shown->empty());
        }
    }
    server.clear_injections();
    const auto opened = open(id);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(bytes_of(opened->plaintext) == content);
    // The other attachment belongs to another item, so the filter leaves one row, with the true
    // size and count.
    const auto shown = run(list_decrypted(ctx, kItem)).value();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].size_bytes, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(shown[0].chunk_count, 3);
}

// Attachments sealed before chunks and records were bound (the key alone under the
// vault key, the bare name, chunks without associated data) still list and open, as
// the service and other devices hold them.
TEST_F(AttachmentProtocol, AttachmentsOfTheLegacyFormStillOpen) {
    const crypto::Key32 key(std::span<const std::uint8_t, 32>(pattern(32, 21).data(), 32));
    const std::string name = "old scan.pdf";
    // Two chunks, a full one and one of 99 bytes.
    const auto content = pattern(kPiece + 99, 22);
    const auto ctx = context();
    // Seals without associated data, for the key, the name and the chunks alike, which is what
    // makes the attachment legacy.
    const auto seal = [](const crypto::Key32& k, std::span<const std::uint8_t> plain) {
        return crypto::aead::encrypt(k, plain).value();
    };
    // Built by hand from the low-level calls, because an upload through the program writes the
    // bound form. The vault key seals the bare 32 bytes, and that length marks the form.
    auto made = run(create_attachment(
        ctx,
        sp::CreateAttachmentRequest{
            .item_id = kItem,
            .filename_encrypted = seal(
                key, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())),
            .size_bytes = static_cast<std::int64_t>(content.size()),
            .chunk_count = 2,
            .enc_attachment_key = seal(account_.material.vault_key, key.bytes())}));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const auto id = made->attachment_id;
    // Index 0 takes the first kPiece bytes and index 1 the remaining 99. The cut must fall where
    // piece_of would put it, because the download places the pieces by that layout.
    for (std::int32_t index = 0; index < 2; ++index) {
        const auto piece =
            std::span(content).subspan(static_cast<std::size_t>(index) * kPiece,
                                       index == 0 ? kPiece : content.size() - kPiece);
        ASSERT_TRUE(run(upload_chunk(ctx, id, index, seal(key, piece))).has_value());
    }
    ASSERT_TRUE(run(commit_attachment(ctx, id)).has_value());

    const auto opened = open(id);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->filename, name);
    EXPECT_TRUE(bytes_of(opened->plaintext) == content);
    const auto shown = run(list_decrypted(ctx, kItem)).value();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].filename, name);
    // A legacy chunk that does not open is refused as it always was.
    auto flipped = raw_chunk(id, 0);
    flipped[100] ^= 0x01;
    Injection tampered;
    tampered.status = 200;
    tampered.body = std::string(flipped.begin(), flipped.end());
    tampered.content_type = "application/octet-stream";
    server.inject(Route::DownloadAttachmentChunk, tampered);
    // The same flip that gives kChunkAltered in the bound form gives the crypto failure here,
    // reported as a wrong password.
    expect_refused(open(id), Kind::WrongPassword, kDecryptionFailed);

    // A new upload is sealed in the bound form, which the vault key vouches for.
    const auto fresh = upload(pattern(10, 23));
    const auto records = run(list_attachments(ctx, std::nullopt)).value();
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const sp::AttachmentInfo& r) { return r.id == fresh.id; });
    ASSERT_NE(found, records.end());
    // Opens the sealed key with the vault key directly, to look at the layout itself: one form
    // byte and the 32 bytes of the key, 33 in all.
    const auto sealed_key =
        crypto::aead::decrypt(account_.material.vault_key, found->enc_attachment_key.value());
    ASSERT_TRUE(sealed_key.has_value());
    ASSERT_EQ(sealed_key->size(), 33u);
    EXPECT_EQ((*sealed_key)[0], kBoundForm);
}

// A legacy attachment's chunks carry no binding, so what the service serves under its key
// may be any blob sealed under it, of the older cipher too, whose shorter seal leaves room
// for up to 12 bytes more than a chunk's piece. Such a blob ahead of a current chunk is
// refused, and the plaintext is never written past its place; a piece of the format's
// length under the older cipher still opens.
TEST_F(AttachmentProtocol, ALegacyChunkLongerThanAPieceIsRefused) {
    const crypto::Key32 key(std::span<const std::uint8_t, 32>(pattern(32, 31).data(), 32));
    const std::string name = "old.bin";
    const auto ctx = context();
    // The older seal adds 34 bytes. A full piece is sealed to 1,048,564 bytes; with 12 more it
    // reaches exactly 1,048,576, the largest sealed chunk allowed. The second case therefore
    // passes the limit on the sealed length and can be refused only by its opened length.
    const struct {
        const char* what;
        std::size_t first;  // the older cipher's piece at index 0
        bool opens;
    } cases[] = {
        {"a piece of the format's length", kPiece, true},
        {"12 bytes more than a piece", kPiece + 12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The content grows with the first piece, while the size stated below stays kPiece + 100,
        // so the second case holds 12 bytes more than it declares.
        const auto content = pattern(c.first + 100, 32);
        auto made = run(create_attachment(
            ctx, sp::CreateAttachmentRequest{
                     .item_id = kItem,
                     .filename_encrypted =
                         crypto::aead::encrypt(
                             key, std::span(reinterpret_cast<const std::uint8_t*>(name.data()),
                                            name.size()))
                             .value(),
                     // The second chunk's place in the format's layout is exactly its length.
                     .size_bytes = static_cast<std::int64_t>(kPiece + 100),
                     .chunk_count = 2,
                     .enc_attachment_key =
                         crypto::aead::encrypt(account_.material.vault_key, key.bytes()).value()}));
        ASSERT_TRUE(made.has_value()) << made.error().message();
        const auto id = made->attachment_id;
        const auto first = std::span(content).first(c.first);
        // Always 100 bytes, sealed with the current cipher, so this chunk fits its place exactly
        // in both cases.
        const auto rest = std::span(content).subspan(c.first);
        ASSERT_TRUE(run(upload_chunk(ctx, id, 0,
                                     crypto::testing::seal_aes_gcm(
                                         key, std::vector<std::uint8_t>(12, 9), first)))
                        .has_value());
        ASSERT_TRUE(
            run(upload_chunk(ctx, id, 1, crypto::aead::encrypt(key, rest).value())).has_value());
        ASSERT_TRUE(run(commit_attachment(ctx, id)).has_value());
        // Confirms the 34 bytes that the case table is built on; with another overhead the second
        // case would not test the intended limit.
        ASSERT_EQ(raw_chunk(id, 0).size(), c.first + 34);

        const auto opened = open(id);
        // The first case also shows that a chunk open_chunk_into declines, because it is not a
        // current seal, still opens to the right bytes.
        if (c.opens) {
            ASSERT_TRUE(opened.has_value()) << opened.error().message();
            EXPECT_TRUE(bytes_of(opened->plaintext) == content);
        } else {
            expect_refused(opened, Kind::InvalidArgument, "Attachment chunk is too large");
        }
    }
}

TEST_F(AttachmentProtocol, TheListLeavesOutRecordsThatDoNotOpenUnderThisVault) {
    const crypto::Key32 key(std::span<const std::uint8_t, 32>(pattern(32, 5).data(), 32));
    const auto vault_key = account_.material.vault_key;
    // A second vault key, for a key blob and a name that are sealed properly but not under the
    // keys expected here.
    const auto other_vault = crypto::VaultKey::generate().value();
    // Wraps the sealed bytes as JSON, since the rows below are written by hand and not created
    // through the service.
    const auto seal = [](const crypto::Key32& k, std::span<const std::uint8_t> plain) {
        return Json(crypto::aead::encrypt(k, plain).value());
    };
    const std::string name = "plan.txt";
    const std::span<const std::uint8_t> name_bytes(
        reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    // The byte 0xff does not occur in UTF-8, so this name decrypts but fails the text check.
    const std::uint8_t bad_utf8[] = {0xff, 0xfe};
    std::vector<std::uint8_t> bound_form{kBoundForm};
    bound_form.insert(bound_form.end(), key.bytes().begin(), key.bytes().end());
    // Has the length of a bound key but starts with 3, so open_attachment_key takes it for neither
    // form.
    auto unknown_form = bound_form;
    unknown_form[0] = 0x03;
    // Writes the number as the last twelve hex digits, so a row can be recognised by its id. The
    // 36 characters and the terminator fit the 40 bytes.
    const auto id_of = [](unsigned n) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
        return std::string(id);
    };
    const auto record = [&](unsigned n, Json enc_key, Json sealed_name) {
        Json r{{"id", id_of(n)},
               {"item_id", kItem.to_string()},
               {"filename_encrypted", std::move(sealed_name)},
               {"size_bytes", 5},
               {"chunk_count", 1},
               {"status", "committed"},
               {"created_at", "2026-01-02T03:04:05Z"}};
        // A null key leaves the member out altogether, so row 2 is an attachment listed without a
        // sealed key.
        if (!enc_key.is_null()) r["enc_attachment_key"] = std::move(enc_key);
        return r;
    };
    // Only rows 1 and 7 are whole. The others lack a key (2), have it sealed by another vault (3)
    // or one byte short (4), or hold a name that is no text (5) or is under another key (6). Row 7
    // stands behind the broken rows to show that they do not end the listing.
    const Json records = Json::array({
        record(1, seal(vault_key, key.bytes()), seal(key, name_bytes)),
        record(2, nullptr, seal(key, name_bytes)),
        record(3, seal(other_vault, key.bytes()), seal(key, name_bytes)),
        record(4, seal(vault_key, std::span(key.bytes()).first(31)), seal(key, name_bytes)),
        record(5, seal(vault_key, key.bytes()), seal(key, bad_utf8)),
        record(6, seal(vault_key, key.bytes()), seal(other_vault, name_bytes)),
        record(7, seal(vault_key, key.bytes()), seal(key, name_bytes)),
        // A key of a form this client does not know, and a bound key with a record sealed
        // as a legacy name: the form is the sealed key's, never the record's.
        record(8, seal(vault_key, unknown_form), seal(key, name_bytes)),
        record(9, seal(vault_key, bound_form), seal(key, name_bytes)),
    });
    Injection listed;
    listed.status = 200;
    listed.body = common::json::dump(records);
    server.inject(Route::ListAttachments, listed);
    const auto ctx = context();
    const auto answer = run(list_decrypted(ctx, std::nullopt));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_EQ(answer->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& row = (*answer)[i];
        // The rows kept appear in the order of the service's list: first id 1, then id 7.
        EXPECT_EQ(row.id.to_string(), id_of(i == 0 ? 1 : 7));
        EXPECT_EQ(row.item_id, kItem);
        EXPECT_EQ(row.filename, "plan.txt");
        EXPECT_EQ(row.size_bytes, 5);
        EXPECT_EQ(row.chunk_count, 1);
        EXPECT_FALSE(row.mime_type_hint.has_value());
        EXPECT_EQ(row.status, "committed");
        // The service sent the time with a Z; written out again it has the numeric offset.
        EXPECT_EQ(common::format_rfc3339_offset(row.created_at), "2026-01-02T03:04:05+00:00");
        EXPECT_FALSE(row.committed_at.has_value());
    }
}

TEST_F(AttachmentProtocol, AFailedUploadRemovesWhatItCreated) {
    Injection refused;
    refused.status = 413;
    refused.body = "{}";
    // The status reports success, but there is no body to read the commit's result from, so the
    // upload must count as failed.
    Injection empty_commit;
    empty_commit.status = 204;
    empty_commit.body = "";
    // An empty message means that only the kind of the error is compared.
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
    const auto ctx = context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.inject(c.route, c.injection);
        const auto path = dir() / "two.bin";
        // Two chunks, so the refused case fails on the first one with another still to send.
        write_bytes(path, pattern(kPiece + 5));
        // Cleared for each case, so the count of one removal below belongs to this upload alone.
        server.clear_requests();
        const auto failed = run(upload_for_item(ctx, kItem, path.string(), std::nullopt));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), Kind::Network) << failed.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(failed.error().message(), c.message);
        }
        // One removal, neither none nor a repeated one, and afterwards the service must list
        // nothing.
        EXPECT_EQ(server.count(Route::RemoveAttachment), 1u);
        EXPECT_TRUE(run(list_attachments(ctx, std::nullopt)).value().empty());
    }
    EXPECT_EQ(uploaded_sizes().size(), 2u);  // the commit case sent both chunks
}

// Every chunk on the wire after the first is held until the change is made: the open
// then fails, and no chunk beyond those already asked for is asked for.
TEST_F(AttachmentProtocol, ALockOrANewConfigurationDuringAnOpenStopsItBeforeTheNextChunk) {
    // One chunk goes alone, kChunksInFlight are then held together, and one is left that must not
    // be asked for: 1 + 3 + 1 = 5.
    const std::size_t chunks = kChunksInFlight + 2;
    const auto id = upload(pattern(chunks * kPiece)).id;
    const struct {
        const char* what;
        void (*change)(cloud::testing::SyncDevice&);
    } cases[] = {
        {"a lock", [](cloud::testing::SyncDevice& d) { d.session->lock(); }},
        {"the configuration cleared", [](cloud::testing::SyncDevice& d) { d.manager->clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the change, as the open must find that the session no longer matches this
        // binding.
        auto binding = bind_download(*device->session, *device->manager);
        ASSERT_TRUE(binding.has_value());
        const auto ctx = context();
        auto gate = std::make_shared<cloud::Gate>();
        Injection held;
        held.gate = gate;
        server.clear_injections();
        server.clear_requests();
        server.inject(Route::DownloadAttachmentChunk, Injection{});  // the first goes alone
        // Holds the four remaining answers, though only three of them should ever be asked for.
        // The fourth is there so that a request too many would be held as well.
        server.inject(Route::DownloadAttachmentChunk, held, chunks - 1);
        // Runs beside the test thread, which is blocked in run(). The change has to precede the
        // release: the other way round, the open could finish its chunks before it sees the
        // change.
        std::thread changer([&] {
            ASSERT_TRUE(gate->wait_held(kChunksInFlight, std::chrono::seconds(30)));
            c.change(*device);
            gate->release();
        });
        const auto answer = run(open_attachment(ctx, *binding, id));
        changer.join();
        expect_refused(answer, Kind::SessionLocked, "Attachment download session changed");
        // The first chunk and the three held ones make 4 requests; a fifth would mean the open
        // went on after the change.
        EXPECT_EQ(server.count(Route::DownloadAttachmentChunk), kChunksInFlight + 1);
        // A fresh device for the next case: this one is locked or unconfigured.
        server.clear_injections();
        device = std::make_unique<cloud::testing::SyncDevice>("attachments", account_, server, 7);
        ASSERT_TRUE(device->ready());
    }
    // A locked vault is refused before anything is asked.
    device->session->lock();
    expect_refused(bind_download(*device->session, *device->manager), Kind::SessionLocked,
                   "Vault is locked");
}

TEST(ChunkPace, AsManyChunksGoAtOnceAsTheFirstOnesPaceLeavesWithinHalfTheTimeOut) {
    using std::chrono::milliseconds;
    // Half the time-out is 5,000 ms. Three chunks at 1,600 ms take 4,800 and fit, but at 1,700
    // they take 5,100, so two go. Two at 2,500 fill it exactly, and at 2,501 they exceed it, so
    // one goes. The count never falls below 1, and a first time of 0 gives the full number.
    const struct {
        milliseconds first;
        std::size_t at_once;
    } cases[] = {
        {milliseconds(0), kChunksInFlight},
        {milliseconds(2), kChunksInFlight},
        {milliseconds(1'600), kChunksInFlight},
        {milliseconds(1'700), 2},
        {milliseconds(2'500), 2},
        {milliseconds(2'501), 1},
        {milliseconds(9'000), 1},
        {milliseconds(60'000), 1},
    };
    // The table is worked out for these two values; if either changes, the build stops here and
    // the rows must be computed again.
    static_assert(kChunksInFlight == 3 && rest::kApplicationTimeout == milliseconds(10'000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.count());
        EXPECT_EQ(chunks_in_flight(c.first), c.at_once);
    }
}

// With every answer after the first held, an upload and an open each have exactly
// kChunksInFlight chunks on the wire at once (several, never more), and each completes
// with every byte once the answers are let through.
TEST_F(AttachmentProtocol, SeveralChunksAreOnTheWireAtOnceAndNoMore) {
    const std::size_t chunks = kChunksInFlight + 3;
    // Six chunks, the last one 7 bytes short of a full piece, so the end of the content is checked
    // too.
    const auto content = pattern(chunks * kPiece - 7, 9);
    const auto path = dir() / "several.bin";
    write_bytes(path, content);
    const auto ctx = context();
    // Takes a callable and not a started transfer, because the forged answers must be in place
    // before the first request goes out.
    const auto held_until_counted = [&](Route route, auto transfer) {
        auto gate = std::make_shared<cloud::Gate>();
        Injection held;
        held.gate = gate;
        server.clear_injections();
        server.clear_requests();
        server.inject(route, Injection{});  // the first goes alone and sets the pace
        server.inject(route, held, chunks - 1);
        std::size_t seen = 0;
        std::thread releaser([&] {
            ASSERT_TRUE(gate->wait_held(kChunksInFlight, std::chrono::seconds(30)));
            // Counted while the answers are still held; after the release further requests would
            // arrive and raise the number. The test thread reads it only after the join.
            seen = server.count(route);
            gate->release();
        });
        auto result = run(transfer());
        releaser.join();
        // The first chunk, already answered, and the three held ones: 4 of the 6.
        EXPECT_EQ(seen, kChunksInFlight + 1);
        EXPECT_EQ(server.count(route), chunks);
        server.clear_injections();
        return result;
    };

    // The upload runs first because the download below opens the attachment it created.
    auto uploaded = held_until_counted(Route::UploadAttachmentChunk, [&] {
        return upload_for_item(ctx, kItem, path.string(), std::nullopt);
    });
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
    ASSERT_EQ(uploaded->chunk_count, static_cast<std::int32_t>(chunks));

    auto binding = bind_download(*device->session, *device->manager);
    ASSERT_TRUE(binding.has_value());
    auto opened = held_until_counted(Route::DownloadAttachmentChunk,
                                     [&] { return open_attachment(ctx, *binding, uploaded->id); });
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(bytes_of(opened->plaintext) == content);
}

TEST_F(AttachmentProtocol, WithoutACloudConfigurationOrKeysNothingStarts) {
    device->manager->clear();
    expect_refused(connect(*device->session, *device->manager, transport_, pool_), Kind::Other,
                   "Cloud sync not configured");

    // A session without the v1 key material cannot seal or open.
    auto keyless = std::make_shared<session::SessionHandle>(device->session->clock());
    auto manager = sync::SyncManager::with_client(
        keyless, std::make_shared<rest::CurlTransport>(
                     rest::CurlTransport::Options{.timeout = rest::kApplicationTimeout}));
    // Put together by hand with a valid address and token, so that the missing keys are the only
    // reason left to refuse.
    const Context ctx{.session = *keyless,
                      .sync = *manager,
                      .transport = transport_,
                      .pool = pool_,
                      .cloud = {.server_url = server.base_url(),
                                .token = common::SecretString(device->cloud.access_token)}};
    const std::string needs = "Attachments require cloud sync + v1 key hierarchy";
    server.clear_requests();
    // The path does not exist, yet the answer is about the keys, so they are checked before the
    // file is touched.
    expect_refused(run(upload_for_item(ctx, kItem, "/nowhere", std::nullopt)),
                   Kind::InvalidArgument, needs);
    expect_refused(run(list_decrypted(ctx, std::nullopt)), Kind::InvalidArgument, needs);
    // An empty binding is enough, as the open has to stop at the missing keys.
    expect_refused(run(open_attachment(ctx, DownloadBinding{}, kItem)), Kind::InvalidArgument,
                   needs);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AttachmentProtocol, RawUploadCutsItsPiecesAndSkipsThoseTheServiceHolds) {
    const auto file = dir() / "sealed.bin";
    write_bytes(file, pattern(200'000));
    // Sizes of 0 and 1,000 are both raised to 65,536: three such pieces make 196,608 and leave
    // 3,392. One of 65,537 is kept as given and leaves 3,389. Without a size the whole file goes
    // as one piece.
    const struct {
        std::optional<std::uint64_t> chunk_size;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {0, {65'536, 65'536, 65'536, 3'392}},
        {1000, {65'536, 65'536, 65'536, 3'392}},
        {65'537, {65'537, 65'537, 65'537, 3'389}},
        {std::nullopt, {200'000}},
    };
    const auto ctx = context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk_size ? std::to_string(*c.chunk_size) : "none");
        const auto id = create_raw(200'000, static_cast<std::int32_t>(c.pieces.size()));
        server.clear_requests();
        const auto sent = run(upload_file(ctx, id, file.string(), c.chunk_size));
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
        EXPECT_EQ(uploaded_sizes(), c.pieces);
    }

    // Resumed: the pieces already held are not sent again.
    const auto id = create_raw(200'000, 4);
    const auto bytes = pattern(200'000);
    // Pieces 0 and 2 are put in place beforehand, so the resumed upload has to fill a gap and not
    // merely continue after the last piece held.
    for (const int index : {0, 2}) {
        const auto piece =
            std::span(bytes).subspan(static_cast<std::size_t>(index) * 65'536, 65'536);
        ASSERT_TRUE(run(upload_chunk(ctx, id, index, {piece.begin(), piece.end()})).has_value());
    }
    server.clear_requests();
    // A size of 0 gives the same 65,536-byte cuts as the two pieces above; with another size the
    // pieces held would not fit the rest.
    const auto resumed = run(upload_file(ctx, id, file.string(), 0));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_EQ(resumed->uploaded_chunks, (std::vector<std::int32_t>{0, 1, 2, 3}));
    // Only pieces 1 and 3 were sent, the latter being the short one at the end.
    EXPECT_EQ(uploaded_sizes(), (std::vector<std::size_t>{65'536, 3'392}));
    const auto target = out_ / "back.bin";
    ASSERT_TRUE(run(download_file(ctx, id, target.string())).has_value());
    // Shows that the pieces sent in two rounds join to the original content, which the sizes alone
    // do not.
    EXPECT_EQ(read_bytes(target), bytes);

    // A file that cannot be read sends nothing.
    server.clear_requests();
    const auto missing = dir() / "gone.bin";
    expect_refused(
        run(upload_file(ctx, id, missing.string(), std::nullopt)), Kind::Other,
        "read \"" + missing.string() + "\" failed: No such file or directory (os error 2)");
    EXPECT_TRUE(server.requests().empty());
}

// Run only as the child of the kill test: downloads the attachment its parent names
// with the file size limited, so that the kernel stops it part-way through the file.
TEST_F(AttachmentProtocol, DownloadChildWritesUntilStopped) {
    const char* handed = std::getenv(kChildEnv);
    if (handed == nullptr) GTEST_SKIP() << "run by the kill test only";
    // Four fields split by line breaks, in the order the parent joins them: the address, the
    // token, the attachment id and the target path. The path is last and takes all that remains.
    const std::string text(handed);
    const auto url_end = text.find('\n');
    const auto token_end = text.find('\n', url_end + 1);
    const auto id_end = text.find('\n', token_end + 1);
    const auto id = *common::Uuid::parse(text.substr(token_end + 1, id_end - token_end - 1));
    const std::string target = text.substr(id_end + 1);
    // The raw download needs no session of its own: only the copied configuration.
    auto session =
        std::make_shared<session::SessionHandle>(std::make_shared<common::SystemClock>());
    auto manager = sync::SyncManager::with_client(
        session, std::make_shared<rest::CurlTransport>(
                     rest::CurlTransport::Options{.timeout = rest::kApplicationTimeout}));
    const Context ctx{.session = *session,
                      .sync = *manager,
                      .transport = transport_,
                      .pool = pool_,
                      .cloud = {.server_url = text.substr(0, url_end),
                                .token = common::SecretString(
                                    text.substr(url_end + 1, token_end - url_end - 1))}};
    // Read first so that only the soft limit changes and the hard one is passed back as it was.
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // 64 KiB is far less than the first chunk of 1 MiB, so the limit is crossed while the file is
    // being written. The kernel then sends SIGXFSZ, which ends the process by default.
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)run(download_file(ctx, id, target));  // the signal ends the process first
    ::_exit(0);                                 // not reached: the write is cut off by the signal
}

TEST_F(AttachmentProtocol, ADownloadKilledWhileWritingLeavesNothingUnderItsName) {
    // Three full chunks, many times the child's file size limit.
    const auto id = create_raw(3 * kMiB, 3);
    const auto source = dir() / "sealed.bin";
    write_bytes(source, pattern(3 * kMiB));
    const auto ctx = context();
    ASSERT_TRUE(run(upload_file(ctx, id, source.string(), std::nullopt)).has_value());
    const auto target = out_ / "download.bin";
    // The order must match the way DownloadChildWritesUntilStopped splits the text.
    const std::string handed = server.base_url() + "\n" + device->cloud.access_token + "\n" +
                               id.to_string() + "\n" + target.string();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A core limit of zero, as SIGXFSZ would otherwise leave a core file behind.
        struct rlimit none {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
        ::setenv(kChildEnv, handed.c_str(), 1);
        // The child runs one named case: a shard's selection, inherited, could leave it none.
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::execl("/proc/self/exe", "attachment-download-child",
                "--gtest_filter=AttachmentProtocol.DownloadChildWritesUntilStopped",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that exits by itself, with 127 when it could not be started or in any other way,
    // fails here, so the checks below apply only to a download that was really cut off.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The signal shows that the size limit ended the child and not some other crash.
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // The plaintext went to an unnamed file: nothing is left under the final name, and at
    // most a hidden temporary where the file system has no unnamed files.
    for (const auto& name : entries(out_))
        EXPECT_TRUE(name.starts_with(".download.bin.") && name.ends_with(".tmp")) << name;
    // The final name must not exist at all, not even with part of the content, since a reader
    // could take that for a finished download.
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace attachments_test
}  // namespace
}  // namespace corvane::core::attachments
