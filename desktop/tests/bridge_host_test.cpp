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
#include "desktop/testing/bridge_support.hpp"

namespace corvane::desktop {
namespace {

std::string frame(std::string_view json) {
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + std::string(json);
}

// Runs the host with `input` on its standard input and the data folder under `xdg`;
// returns the replies it framed.
std::vector<std::string> run_host(const std::string& input, const std::filesystem::path& xdg) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string xdg_env = "XDG_DATA_HOME=" + xdg.string();
    std::string home_env = "HOME=" + xdg.string();
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {xdg_env.data(), home_env.data(), path_env, nullptr};
    char binary[] = CORVANE_NMH_BINARY;
    char* argv[] = {binary, nullptr};
    const pid_t pid = ::fork();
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
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<std::size_t>(got));
    (void)::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> replies;
    std::string_view rest = output;
    while (rest.size() >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, rest.data(), sizeof length);
        rest.remove_prefix(4);
        if (rest.size() < length) break;
        replies.emplace_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    EXPECT_TRUE(rest.empty());
    return replies;
}

class BridgeWithHost : public testing::BridgeServerTest {};

TEST_F(BridgeWithHost, TheHostReachesStatusLockAndTheReadRoutes) {
    const auto xdg = dir_ / "xdg";
    auto with = config();
    with.data_dir = xdg / "io.tervik.corvane";
    std::filesystem::create_directories(with.data_dir);
    running_ = start(with);
    ASSERT_TRUE(running_);
    const std::string session = running_->state->session_id(state_->session()->generation());

    const std::string unknown = common::Uuid::new_v4().to_string();
    const auto replies =
        run_host(frame(R"({"id":1,"action":"status"})") +
                     frame(R"({"id":2,"action":"search","data":{"query":""}})") +
                     frame(R"({"id":3,"action":"fill","data":{"item_id":")" + unknown + R"("}})") +
                     frame(R"({"id":4,"action":"lock"})") + frame(R"({"id":5,"action":"status"})"),
                 xdg);
    ASSERT_EQ(replies.size(), 5u);
    auto payload = [&](std::size_t i) { return common::json::parse(replies[i])->at("payload"); };
    EXPECT_EQ(payload(0).at("unlocked"), true);
    EXPECT_EQ(payload(0).at("session_id"), session);
    EXPECT_EQ(payload(0).at("capabilities").size(), 7u);
    EXPECT_EQ(payload(1), common::json::parse("[]").value());
    EXPECT_EQ(payload(2).at("error").at("code"), "item_not_found") << replies[2];
    EXPECT_EQ(payload(3).at("unlocked"), false);
    EXPECT_EQ(payload(4).at("unlocked"), false);
    EXPECT_FALSE(state_->session()->is_unlocked());
}

}  // namespace
}  // namespace corvane::desktop
