// The real corvane-nmh, run as a browser runs it, against the real local API: the two
// agree on the files, the headers and the answers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/testing/bridge_support.hpp"
#include "desktop/testing/clipboard_double.hpp"

namespace corvane::desktop {
namespace {
namespace bridge_host_test {

// Native messaging puts a 32-bit length in the machine's own byte order before each JSON text,
// hence the plain memcpy. On a little-endian machine "{}" becomes the bytes 2, 0, 0, 0 and then
// the two braces.
std::string frame(std::string_view json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + std::string(json);
}

// Runs the host with `input` on its standard input and the data folder under `xdg`;
// returns the replies it framed.
std::vector<std::string> run_host(const std::string& input, const std::filesystem::path& xdg) {
    // Index 0 is the reading end, 1 the writing end. O_CLOEXEC closes the originals when the host
    // is executed, while the dup2 copies on 0 and 1 lack the flag and survive. Without it the host
    // would hold the writing end of its own input and never see it end.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The environment and arguments are built before the fork, because the child of a process with
    // several threads may only make async-signal-safe calls, and allocating is not one. The host
    // sees just these three variables, so it cannot pick up the data folder of the person running
    // the tests.
    std::string xdg_env = "XDG_DATA_HOME=" + xdg.string();
    std::string home_env = "HOME=" + xdg.string();
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {xdg_env.data(), home_env.data(), path_env, nullptr};
    char binary[] = CORVANE_NMH_BINARY;
    char* argv[] = {binary, nullptr};
    const pid_t pid = ::fork();
    // execve returns only on failure; the 127 then fails the exit check below. _exit ends the
    // child without running the exit handlers and stream flushes copied from the test process.
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(binary, argv, envp);
        ::_exit(127);
    }
    (void)::close(in[0]);  // the child's ends
    (void)::close(out[1]);
    // A few small frames fit the pipe: written whole, then the browser's end closes.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    (void)::close(in[1]);
    std::string output;
    char chunk[4096];
    // End of file comes once no process holds the writing end, so the parent had to close its copy
    // first. Reading also comes before waitpid: a host blocked on a full pipe would never exit,
    // and both sides would wait.
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<std::size_t>(got));
    (void)::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> replies;
    // A view that shrinks from the front as frames are taken off. The replies are copied into
    // strings of their own, since the output dies with this function.
    std::string_view rest = output;
    while (rest.size() >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, rest.data(), sizeof length);
        rest.remove_prefix(4);
        if (rest.size() < length) break;
        replies.emplace_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    // Output that is not part of a frame, such as two stray bytes after the last reply, ends the
    // loop and is still here.
    EXPECT_TRUE(rest.empty());
    return replies;
}

// Each test starts its server on a data folder of its own, where the host looks.
class BridgeWithHost : public testing::BridgeVaultTest {
protected:
    // The qualified call runs that base's setup directly, past any override in between. No server
    // starts here, because each test must first choose the data folder.
    void SetUp() override {
        LockedStateTest::SetUp();
        open_vault();
    }
};

TEST_F(BridgeWithHost, TheHostReachesStatusLockAndTheReadRoutes) {
    const auto xdg = dir_ / "xdg";
    auto with = config();
    // The host is told only the parent folder, through XDG_DATA_HOME, and must arrive at this same
    // subfolder to find the server's files.
    with.data_dir = xdg / "io.tervik.corvane";
    std::filesystem::create_directories(with.data_dir);
    running_ = start(with);
    ASSERT_TRUE(running_);
    // Taken before the host runs, because the fourth request locks the vault.
    const std::string session = running_->state->session_id(state_->session()->generation());

    // A fresh random id that no item has, so the fill gets past the lock and session checks and
    // fails on the lookup.
    const std::string unknown = common::Uuid::new_v4().to_string();
    const auto replies =
        run_host(frame(R"({"id":1,"action":"status"})") +
                     frame(R"({"id":2,"action":"search","data":{"query":""}})") +
                     frame(R"({"id":3,"action":"fill","data":{"item_id":")" + unknown + R"("}})") +
                     frame(R"({"id":4,"action":"lock"})") + frame(R"({"id":5,"action":"status"})"),
                 xdg);
    ASSERT_EQ(replies.size(), 5u);
    // Replies come in request order, so index i belongs to the request with id i + 1.
    auto payload = [&](std::size_t i) { return common::json::parse(replies[i])->at("payload"); };
    EXPECT_EQ(payload(0).at("unlocked"), true);
    EXPECT_EQ(payload(0).at("session_id"), session);
    EXPECT_EQ(payload(0).at("capabilities").size(), 7u);
    EXPECT_EQ(payload(1), common::json::parse("[]").value());
    EXPECT_EQ(payload(2).at("error").at("code"), "item_not_found") << replies[2];
    EXPECT_EQ(payload(3).at("unlocked"), false);
    EXPECT_EQ(payload(4).at("unlocked"), false);
    // The server runs inside the test process, so the lock asked for through the host shows
    // directly in this state.
    EXPECT_FALSE(state_->session()->is_unlocked());
}

// A scripted browser through the real host to the real server and vault: a save, its
// retry, the search and fill that find it, a clipboard copy of its password, and a
// candidate saved through a commit, each answer byte for byte as the extension reads it.
TEST_F(BridgeWithHost, ABrowserSavesFindsFillsAndCopiesThroughTheHost) {
    const auto xdg = dir_ / "xdg";
    auto with = config();
    with.data_dir = xdg / "io.tervik.corvane";
    std::filesystem::create_directories(with.data_dir);
    running_ = start(with);
    ASSERT_TRUE(running_);
    // Both doubles go in before the host runs, so the copy lands on the fake board and its timer
    // moves only when the test advances it.
    auto board = std::make_shared<testing::FakeClipboard>();
    auto thread = std::make_shared<testing::ManualClipboardThread>();
    state_->clipboard()->install(board, thread);
    const std::string session = running_->state->session_id(state_->session()->generation());
    // A bare member without braces or a trailing comma, to be spliced into the request objects
    // below.
    const std::string bound = R"("expected_session_id":")" + session + "\"";
    // The operation id also becomes the id of the saved item: search, fill and copy all use it as
    // such. The candidate's operation id plays the same part once it is committed.
    const std::string op = common::Uuid::new_v4().to_string();
    const std::string candidate = common::Uuid::new_v4().to_string();
    const std::string candidate_op = common::Uuid::new_v4().to_string();
    // Owner and tab are drawn once, so put, commit and list all speak for the same tab.
    const std::string scope = R"("owner_id":")" + common::Uuid::new_v4().to_string() +
                              R"(","tab_key":")" + common::Uuid::new_v4().to_string() + "\"," +
                              bound;
    const std::string save = R"({"id":2,"action":"save","data":{)" + bound +
                             R"(,"operation_id":")" + op +
                             R"(","name":"Shop","username":"ann","password":"pw-1",)"
                             R"("url":"https://shop.test"}})";
    // The save is sent twice with the same id, so there are nine frames for eight ids: from
    // replies[2] on, the index equals the request id.
    const auto replies = run_host(
        frame(R"({"id":1,"action":"status"})") + frame(save) + frame(save) +
            frame(R"({"id":3,"action":"search","data":{"query":"Shop"}})") +
            frame(R"({"id":4,"action":"fill","data":{"item_id":")" + op + R"(",)" + bound + "}}") +
            frame(R"({"id":5,"action":"clipboard_copy","data":{"item_id":")" + op +
                  R"(","operation_id":")" + common::Uuid::new_v4().to_string() +
                  R"(","clear_after_ms":30000,)" + bound + "}}") +
            frame(R"({"id":6,"action":"credential_candidate_put","data":{"candidate_id":")" +
                  candidate + R"(","operation_id":")" + candidate_op + R"(",)" + scope +
                  R"(,"name":"Forum","password":"pw-2","url":"https://forum.test/join?x=1"}})") +
            frame(R"({"id":7,"action":"credential_candidate_commit","data":{"candidate_id":")" +
                  candidate + R"(","operation_id":")" + candidate_op + R"(",)" + scope + "}}") +
            frame(R"({"id":8,"action":"credential_candidate_list","data":{)" + scope + "}}"),
        xdg);
    ASSERT_EQ(replies.size(), 9u);
    // Whole strings are compared here, so the order of the keys and the spacing are part of what
    // is checked.
    const std::string saved =
        R"({"id":")" + op + R"(","session_id":")" + session + R"(","updated":false})";
    EXPECT_EQ(replies[1], R"({"id":2,"payload":)" + saved + "}");
    EXPECT_EQ(replies[2], replies[1]);  // the retry is answered from the cache
    // Exactly one hit: the repeated save did not make a second item.
    EXPECT_EQ(replies[3], R"({"id":3,"payload":[{"favorite":false,"id":")" + op +
                              R"(","item_type":"Login","name":"Shop","subtitle":"ann"}]})");
    const auto fill = common::json::parse(replies[4])->at("payload");
    EXPECT_EQ(fill.at("password"), "pw-1");
    EXPECT_EQ(fill.at("username"), "ann");
    EXPECT_EQ(fill.at("url"), "https://shop.test");
    EXPECT_EQ(replies[5], R"({"id":5,"payload":{"clear_after_ms":30000,"copied":true,)"
                          R"("session_id":")" +
                              session + R"("}})");
    EXPECT_EQ(board->text(), "pw-1");
    // The candidate was put with "?x=1" on its address; the answer comes back without the query.
    EXPECT_EQ(common::json::parse(replies[6])->at("payload").at("url"), "https://forum.test/join");
    EXPECT_EQ(replies[7], R"({"id":7,"payload":{"id":")" + candidate_op + R"(","session_id":")" +
                              session + R"(","updated":false}})");
    EXPECT_EQ(replies[8], R"({"id":8,"payload":[]})");
    // One item from the save and its retry together, one from the committed candidate.
    EXPECT_EQ(state_->session()->list_items().size(), 2u);
    // Exactly the clear_after_ms of the copy request, so the clearing is due at this moment and
    // not a millisecond later.
    thread->advance_ms(30000);
    EXPECT_EQ(board->text(), std::nullopt);
}

}  // namespace bridge_host_test
}  // namespace
}  // namespace corvane::desktop
