// Attachments over HTTP: the upload's life (create, chunks by index, commit),
// listing, download and removal; the bounds on chunks, attachments and an
// account's bytes; that no account reaches another's attachments; and that an
// upload never committed is removed by the sweep. Each runs with the state in
// memory (chunks in their rows) and on disk (chunks in files of their own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cloud/chunk_files.hpp"
#include "cloud/routes/attachments.hpp"
#include "cloud/tests/fixture.hpp"

namespace corvane::cloud::testing {
namespace {
namespace attachments_test {

namespace fs = std::filesystem;

// Runs the attachment endpoints against a service with deliberately small limits, once with its
// state in memory and once in a temporary folder. The parameter decides in the fixture's
// constructor whether a folder exists, and the server is started on it; two accounts are then
// signed in to test separation. An upload goes through create, chunks and commit over HTTP, while
// sweeps are caused by moving the clock and running a tick on the service's thread. A second suite
// runs on disk alone and compares the chunk folder with what the service reports.
enum class State { InMemory, OnDisk };

class Attachments : public ::testing::TestWithParam<State> {
protected:
    // An empty path makes the server keep its state in memory, so the missing folder alone selects
    // that mode. `folder` is initialised before `server`, which takes its path.
    Attachments()
        : folder(GetParam() == State::OnDisk
                     ? std::optional<common::testing::TempDir>(std::in_place)
                     : std::nullopt),
          server(small_limits(), folder ? folder->path() : fs::path()) {}
    void SetUp() override {
        register_account(server.port(), "ann@example.com");
        register_account(server.port(), "bob@example.com");
        ann = sign_in(server.port(), "ann@example.com").access_token;
        bob = sign_in(server.port(), "bob@example.com").access_token;
    }
    // Static because it runs while the fixture is still being built. Four chunks of 1000 bytes
    // would be 4000, more than the quota of 2500, so a test can reach the quota without first
    // meeting the limits on a chunk or on the number of chunks.
    static ServiceOptions small_limits() {
        ServiceOptions options;
        options.max_attachment_chunk_bytes = 1000;
        options.max_attachment_chunks = 4;
        options.max_attachments_per_account = 3;
        options.attachment_quota_bytes = 2500;
        // Every tick sweeps: the server's own tick may have just swept, and the tests' ticks
        // must not then be skipped as too soon.
        options.sweep_every = std::chrono::seconds(0);
        return options;
    }
    Reply call(const std::string& method, const std::string& target, const std::string& token,
               const std::string& body = {}) {
        return send(server.port(), method, target, body, bearer(token));
    }
    // Size and chunk count are signed so that the tests can send negative values. The byte arrays
    // have different lengths and fills, which the listing is checked against.
    Json create_body(const std::string& item, std::int64_t size, std::int32_t chunks) {
        return Json{{"item_id", item},
                    {"filename_encrypted", byte_array(50, 1)},
                    {"size_bytes", size},
                    {"chunk_count", chunks},
                    {"enc_attachment_key", byte_array(78, 2)},
                    {"mime_type_hint", "text/plain"}};
    }
    // The new attachment's id.
    std::string create(const std::string& token, const std::string& item, std::int64_t size,
                       std::int32_t chunks) {
        // A failed create is reported here and gives an empty id, so callers that go on with the
        // id check it or fail at their next request.
        const auto made = call("POST", "/sync/attachments", token,
                               common::json::dump(create_body(item, size, chunks)));
        EXPECT_EQ(made.status, 201u) << made.body;
        const Json answer = made.json();
        return answer.contains("attachment_id") && answer["attachment_id"].is_string()
                   ? answer["attachment_id"].get<std::string>()
                   : std::string();
    }
    std::string chunk_target(const std::string& id, std::int32_t index) {
        return "/sync/attachments/" + id + "/chunks/" + std::to_string(index);
    }

    // The chunk files of the server on disk, by name.
    std::vector<std::string> chunk_files() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder->path() / kChunkFolder, error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before `server`: members are destroyed in reverse order, so the server
    // stops before its folder is removed.
    std::optional<common::testing::TempDir> folder;
    TestServer server;
    std::string ann;
    std::string bob;
};

// Follows one attachment from creation to removal. Its chunks add up to 1600 bytes against a
// declared size of 1500 and the commit is still accepted, so the declared size is returned as
// given and need not equal the sum.
TEST_P(Attachments, AnUploadIsCommittedListedDownloadedAndRemoved) {
    const std::string item = uuid_text(1);
    const std::string id = create(ann, item, 1500, 3);
    ASSERT_FALSE(id.empty());
    const std::string chunks[] = {std::string(1000, 'a'), std::string(), std::string(600, 'c')};

    // Out of order, and the empty chunk too.
    ASSERT_EQ(call("POST", chunk_target(id, 2), ann, chunks[2]).status, 204u);
    ASSERT_EQ(call("POST", chunk_target(id, 0), ann, chunks[0]).status, 204u);
    auto status = call("GET", "/sync/attachments/" + id + "/status", ann).json();
    EXPECT_EQ(status["status"], "pending");
    // Chunk 2 was sent first, yet the answer is [0, 2]: the list is ordered by index and not by
    // arrival.
    EXPECT_EQ(status["uploaded_chunks"], Json::array({0, 2}));
    EXPECT_EQ(status["chunk_count"], 3);
    // Only the empty chunk is missing, and the commit is refused for it. A chunk of no bytes has
    // to be sent like any other.
    const auto early = call("POST", "/sync/attachments/" + id + "/commit", ann, "{}");
    EXPECT_EQ(early.status, 409u) << early.body;

    ASSERT_EQ(call("POST", chunk_target(id, 1), ann, chunks[1]).status, 204u);
    const auto committed = call("POST", "/sync/attachments/" + id + "/commit", ann, "{}");
    ASSERT_EQ(committed.status, 200u) << committed.body;
    EXPECT_EQ(committed.json()["status"], "committed");
    // A repeated commit succeeds again, so a client that lost the first answer can simply retry. A
    // chunk sent after the commit gives 409, and the download below shows that the content did not
    // change.
    EXPECT_EQ(call("POST", "/sync/attachments/" + id + "/commit", ann, "{}").status, 200u);
    EXPECT_EQ(call("POST", chunk_target(id, 0), ann, "late").status, 409u);

    for (std::int32_t i = 0; i < 3; ++i) {
        const auto got = call("GET", chunk_target(id, i), ann);
        ASSERT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, chunks[i]) << i;
        EXPECT_EQ(got.header("content-type"), "application/octet-stream");
    }
    // With three chunks the valid indexes are 0 to 2, so index 3 is the first one past the end.
    EXPECT_EQ(call("GET", chunk_target(id, 3), ann).status, 404u);

    // A second attachment, with no chunks and never committed, shows that the list includes
    // pending uploads, with a null `committed_at`, and that the earlier one comes first.
    const std::string other = create(ann, uuid_text(2), 0, 0);
    const auto all = call("GET", "/sync/attachments", ann).json();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["id"], id);
    EXPECT_EQ(all[0]["item_id"], item);
    EXPECT_EQ(all[0]["filename_encrypted"], byte_array(50, 1));
    EXPECT_EQ(all[0]["enc_attachment_key"], byte_array(78, 2));
    EXPECT_EQ(all[0]["size_bytes"], 1500);
    EXPECT_EQ(all[0]["mime_type_hint"], "text/plain");
    EXPECT_EQ(all[0]["status"], "committed");
    EXPECT_TRUE(all[0]["committed_at"].is_string());
    EXPECT_EQ(all[1]["id"], other);
    EXPECT_TRUE(all[1]["committed_at"].is_null());
    const auto one = call("GET", "/sync/attachments?item_id=" + item, ann).json();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["id"], id);
    // An item id that cannot be read is an error and does not give an empty list, which would look
    // like an item without attachments.
    EXPECT_EQ(call("GET", "/sync/attachments?item_id=nope", ann).status, 400u);

    EXPECT_EQ(call("DELETE", "/sync/attachments/" + id, ann).status, 204u);
    // The removal takes the chunks along: neither the attachment nor its first chunk is found
    // afterwards.
    EXPECT_EQ(call("DELETE", "/sync/attachments/" + id, ann).status, 404u);
    EXPECT_EQ(call("GET", chunk_target(id, 0), ann).status, 404u);
    EXPECT_EQ(call("GET", "/sync/attachments", ann).json().size(), 1u);
}

// Bob knows the exact id and still gets 404 on each route, the same answer as for an id that does
// not exist.
TEST_P(Attachments, NoAccountReachesAnothersAttachments) {
    const std::string id = create(ann, uuid_text(1), 10, 1);
    ASSERT_EQ(call("POST", chunk_target(id, 0), ann, "0123456789").status, 204u);

    // Reading, overwriting, committing and deleting are all tried, the deletion last. A single
    // body that does not fit a route would hide what is tested, so each row brings its own.
    const struct {
        const char* method;
        std::string target;
        std::string body;
    } tries[] = {
        {"GET", "/sync/attachments/" + id + "/status", ""},
        {"GET", chunk_target(id, 0), ""},
        {"POST", chunk_target(id, 0), "overwritten"},
        {"POST", "/sync/attachments/" + id + "/commit", "{}"},
        {"DELETE", "/sync/attachments/" + id, ""},
    };
    for (const auto& attempt : tries) {
        const auto answer = call(attempt.method, attempt.target, bob, attempt.body);
        EXPECT_EQ(answer.status, 404u) << attempt.method << " " << attempt.target;
        EXPECT_EQ(answer.body.find("0123456789"), std::string::npos);
    }
    EXPECT_EQ(call("GET", "/sync/attachments", bob).json(), Json::array());
    // Asking by Ann's item id gives an empty list as well, so the filter does not reach past the
    // account.
    EXPECT_EQ(call("GET", "/sync/attachments?item_id=" + uuid_text(1), bob).json(), Json::array());
    EXPECT_EQ(send(server.port(), "GET", "/sync/attachments").status, 401u);

    // Ann's attachment is as she left it.
    EXPECT_EQ(call("GET", chunk_target(id, 0), ann).body, "0123456789");
    EXPECT_EQ(call("POST", "/sync/attachments/" + id + "/commit", ann, "{}").status, 200u);
}

// The tables run from top to bottom against one account, and later rows count on the bytes left by
// earlier ones; reordering them changes the expected answers.
TEST_P(Attachments, UploadsAreBoundedPerChunkAttachmentAndAccount) {
    const std::string item = uuid_text(1);
    const struct {
        const char* what;
        Json body;
        unsigned status;
    } refused[] = {
        {"negative size", create_body(item, -1, 1), 400},
        {"negative count", create_body(item, 1, -1), 400},
        {"too many chunks", create_body(item, 1, 5), 413},
        {"size over the quota", create_body(item, 2501, 3), 413},
        {"no item id", Json{{"size_bytes", 1}}, 400},
    };
    // Values that make no sense give 400 and those over a limit 413. None of these takes one of
    // the account's three places, as three creates succeed afterwards.
    for (const auto& c : refused)
        EXPECT_EQ(call("POST", "/sync/attachments", ann, common::json::dump(c.body)).status,
                  c.status)
            << c.what;

    const std::string id = create(ann, item, 1000, 4);
    const struct {
        const char* what;
        std::int32_t index;
        std::size_t size;
        unsigned status;
    } chunks[] = {
        {"index below zero", -1, 10, 400},
        {"index at the count", 4, 10, 400},
        {"chunk over the largest", 0, 1001, 413},
        {"largest chunk", 0, 1000, 204},
        {"the same chunk again counts once", 0, 1000, 204},
        {"second chunk", 1, 1000, 204},
        {"over the account's bytes", 2, 501, 413},
        {"up to the account's bytes", 2, 500, 204},
        {"a smaller chunk in place of a larger frees room", 1, 400, 204},
        {"into the freed room", 3, 600, 204},
    };
    // The account's bytes run like this: 1000, still 1000 after the resend, 2000, then 501 more
    // would make 2501 and is refused, 500 makes 2500. Putting 400 in place of chunk 1 brings it to
    // 1900, and the last 600 fill it to 2500 again. A replaced chunk is thus taken off before the
    // new one is added.
    for (const auto& c : chunks)
        EXPECT_EQ(call("POST", chunk_target(id, c.index), ann, std::string(c.size, 'x')).status,
                  c.status)
            << c.what;
    // The replacement is what is served, with nothing left of the 1000 bytes before it.
    EXPECT_EQ(call("GET", chunk_target(id, 1), ann).body.size(), 400u);

    // The account's count: this one and two more, then no further one.
    create(ann, item, 0, 0);
    create(ann, item, 0, 0);
    // The attachment asks for no bytes and no chunks, so the number of attachments is the one
    // limit it can break.
    EXPECT_EQ(
        call("POST", "/sync/attachments", ann, common::json::dump(create_body(item, 0, 0))).status,
        413u);
    // Another account has its own room.
    EXPECT_FALSE(create(bob, item, 0, 0).empty());
    // Removing one gives the room back.
    ASSERT_EQ(call("DELETE", "/sync/attachments/" + id, ann).status, 204u);
    // Two empty attachments remain, so this one is the third. Its size equals the quota and is
    // accepted, where 2501 was refused above.
    EXPECT_FALSE(create(ann, item, 2500, 4).empty());
}

// The pending upload has its one chunk and lacks only the commit, so the sweep goes by the commit
// and not by missing chunks. The other one, of no chunks at all, can be committed straight away.
TEST_P(Attachments, AnUploadNeverCommittedIsRemovedByTheSweep) {
    const std::string pending = create(ann, uuid_text(1), 10, 1);
    const std::string done = create(ann, uuid_text(1), 0, 0);
    ASSERT_EQ(call("POST", chunk_target(pending, 0), ann, "0123456789").status, 204u);
    ASSERT_EQ(call("POST", "/sync/attachments/" + done + "/commit", ann, "{}").status, 200u);

    // A first tick without any time passed must leave both, which shows that the later removal
    // comes from the upload's age.
    server.call([](Service& service) { service.tick(); });
    EXPECT_EQ(call("GET", "/sync/attachments", ann).json().size(), 2u);
    server.advance_time(std::chrono::hours(25));
    server.call([](Service& service) { service.tick(); });
    // The access token outlived by the jump: sign in again.
    ann = sign_in(server.port(), "ann@example.com").access_token;
    const auto left = call("GET", "/sync/attachments", ann).json();
    ASSERT_EQ(left.size(), 1u);
    // The committed attachment is just as old and stays.
    EXPECT_EQ(left[0]["id"], done);
    EXPECT_EQ(call("GET", chunk_target(pending, 0), ann).status, 404u);
}

// Names the two runs in the test's full name. GoogleTest accepts only letters, digits and
// underscores here, and each name must be unique.
std::string storage_name(const ::testing::TestParamInfo<State>& param) {
    return param.param == State::OnDisk ? "OnDisk" : "InMemory";
}

// Each Attachments test runs once per value, so HTTP behaviour has to be the same for both kinds
// of storage.
INSTANTIATE_TEST_SUITE_P(Storage, Attachments, ::testing::Values(State::InMemory, State::OnDisk),
                         storage_name);

using AttachmentFiles = Attachments;

// A file for every stored chunk and no other: a chunk sent again replaces its
// file, and removing the attachment, the sweep of an unfinished upload and the
// sweep of files no row names (a kill between the file and its row) leave none.
TEST_P(AttachmentFiles, EachStoredChunkHasOneFileForAsLongAsItIsStored) {
    // Two chunks give two files to start from; the counts below are all relative to these.
    const std::string id = create(ann, uuid_text(1), 1500, 2);
    ASSERT_EQ(call("POST", chunk_target(id, 0), ann, std::string(1000, 'a')).status, 204u);
    ASSERT_EQ(call("POST", chunk_target(id, 1), ann, std::string(500, 'b')).status, 204u);
    const auto first = chunk_files();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(call("POST", chunk_target(id, 0), ann, std::string(900, 'c')).status, 204u);
    const auto second = chunk_files();
    ASSERT_EQ(second.size(), 2u);
    // The number of files is unchanged but the names are not: the new content went into a file
    // with a new name, and the old file was removed.
    EXPECT_NE(second, first);
    EXPECT_EQ(call("GET", chunk_target(id, 0), ann).body, std::string(900, 'c'));

    // A file of the chunk folder's form that no row names, and one of another form.
    const std::string stray = common::Uuid::new_v4().to_string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the sweep looks at the folder.
    std::ofstream(folder->path() / kChunkFolder / stray) << "left by a kill";
    std::ofstream(folder->path() / kChunkFolder / "notes.txt") << "not ours";
    server.call([](Service& service) { service.tick(); });
    auto left = chunk_files();
    // The two chunks and notes.txt are left. The stray goes at once, with no waiting time, while a
    // name that is not of the chunk files' form is left alone.
    EXPECT_EQ(left.size(), 3u);
    EXPECT_FALSE(std::binary_search(left.begin(), left.end(), stray));

    ASSERT_EQ(call("DELETE", "/sync/attachments/" + id, ann).status, 204u);
    EXPECT_EQ(chunk_files(), std::vector<std::string>{"notes.txt"});

    const std::string pending = create(ann, uuid_text(2), 10, 1);
    ASSERT_EQ(call("POST", chunk_target(pending, 0), ann, "0123456789").status, 204u);
    // notes.txt and the pending upload's chunk. After 25 hours the sweep has to remove the file
    // along with the row.
    EXPECT_EQ(chunk_files().size(), 2u);
    server.advance_time(std::chrono::hours(25));
    server.call([](Service& service) { service.tick(); });
    EXPECT_EQ(chunk_files(), std::vector<std::string>{"notes.txt"});
}

// A chunk whose file is gone or cut short (a power cut before the commit's
// flush) is not committed: the commit asks for it again, and takes it once sent.
TEST_P(AttachmentFiles, AChunkWhoseFileWasLostIsAskedForAgainAtTheCommit) {
    // Each chunk has a letter of its own, so a chunk stored under the wrong index would show at
    // the end.
    const std::string id = create(ann, uuid_text(1), 1200, 3);
    for (std::int32_t i = 0; i < 3; ++i)
        ASSERT_EQ(
            call("POST", chunk_target(id, i), ann, std::string(400, static_cast<char>('a' + i)))
                .status,
            204u);
    const auto files = chunk_files();
    ASSERT_EQ(files.size(), 3u);
    // Which file is which chunk is the rows' business: lose one, cut another.
    fs::remove(folder->path() / kChunkFolder / files[0]);
    // This file still exists with 100 of its 400 bytes, so the commit has to look at the size and
    // not just at the presence of a file.
    fs::resize_file(folder->path() / kChunkFolder / files[1], 100);

    const auto refused = call("POST", "/sync/attachments/" + id + "/commit", ann, "{}");
    EXPECT_EQ(refused.status, 409u) << refused.body;
    const Json status = call("GET", "/sync/attachments/" + id + "/status", ann).json();
    // After the refused commit the lost and the shortened chunk no longer count as uploaded, which
    // is how a client learns what to send again.
    ASSERT_EQ(status["uploaded_chunks"].size(), 1u);
    const int kept = status["uploaded_chunks"][0].get<int>();
    // Which chunk survived depends on the random file names, so the loop sends the two others,
    // whichever they are.
    for (std::int32_t i = 0; i < 3; ++i) {
        if (i == kept) continue;
        ASSERT_EQ(
            call("POST", chunk_target(id, i), ann, std::string(400, static_cast<char>('a' + i)))
                .status,
            204u);
    }
    ASSERT_EQ(call("POST", "/sync/attachments/" + id + "/commit", ann, "{}").status, 200u);
    for (std::int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(call("GET", chunk_target(id, i), ann).body,
                  std::string(400, static_cast<char>('a' + i)))
            << i;
    // Three again: the shortened file did not stay behind beside its replacement.
    EXPECT_EQ(chunk_files().size(), 3u);
}

// These tests look into the chunk folder, which the in-memory run does not have, so the suite has
// this one value.
INSTANTIATE_TEST_SUITE_P(Storage, AttachmentFiles, ::testing::Values(State::OnDisk), storage_name);

}  // namespace attachments_test
}  // namespace
}  // namespace corvane::cloud::testing
