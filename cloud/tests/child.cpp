/*
 * Starts the program under test with its standard output on a pipe, reads that output until the
 * line that names the port, then hands the reading to a thread that adds each further line to a
 * shared list. A mutex guards the list from then on, and a condition variable wakes tests that
 * wait for a line. Ending the child closes its side of the pipe, which lets the thread finish and
 * be joined.
 */
#include "cloud/tests/child.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::cloud::testing {

namespace {

// The program names its address in this line of its output.
constexpr std::string_view kMarker = "listening on http://127.0.0.1:";

}  // namespace

Child::Child(const std::filesystem::path& data, std::vector<std::string> extra_args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {CORVANE_CLOUD_PROGRAM, "--listen", "127.0.0.1:0", "--data",
                                     data.string()};
    for (auto& arg : extra_args) args.push_back(std::move(arg));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's own write end is closed by now, so the child's exit shows as end of file; left
    // open, it would keep fgets waiting.
    output_ = ::fdopen(out[0], "r");
    char line[1024];
    while (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
        const std::string_view text(line);
        lines_.emplace_back(text);
        const auto at = text.find(kMarker);
        if (at == std::string_view::npos) continue;
        port_ =
            static_cast<std::uint16_t>(std::stoi(std::string(text.substr(at + kMarker.size()))));
        break;
    }
    // The log keeps coming: read it as it comes, so the pipe never fills.
    if (output_ != nullptr)
        drain_ = std::thread([this] {
            // Started after the loop above has ended, so the constructor adds its lines without
            // the lock.
            char rest[4096];
            while (std::fgets(rest, sizeof rest, output_) != nullptr) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.emplace_back(rest);
                }
                changed_.notify_all();
            }
        });
}

Child::~Child() {
    // The order matters: the kill ends the output, which ends the thread's loop, and the file is
    // closed after the join because the thread reads from it.
    kill(SIGKILL);
    if (drain_.joinable()) drain_.join();
    if (output_ != nullptr) std::fclose(output_);
}

void Child::kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = status;
    // Makes a later kill, the destructor's included, do nothing instead of signalling a pid the
    // system may have given to another process.
    pid_ = -1;
}

bool Child::alive() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

rlim_t Child::soft_limit(int resource) const {
    rlimit current{};
    if (::prlimit(pid_, static_cast<__rlimit_resource>(resource), nullptr, &current) != 0) return 0;
    return current.rlim_cur;
}

bool Child::set_soft_limit(int resource, rlim_t value) {
    rlimit current{};
    const auto which = static_cast<__rlimit_resource>(resource);
    // prlimit sets both limits at once, so the hard one is read first and written back unchanged.
    if (::prlimit(pid_, which, nullptr, &current) != 0) return false;
    current.rlim_cur = value;
    return ::prlimit(pid_, which, &current, nullptr) == 0;
}

std::size_t Child::lines_with(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
}

bool Child::wait_for_lines(std::string_view part, std::size_t count,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock before the first wait, so lines that have already
    // arrived count.
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos;
        return n >= count;
    });
}

}  // namespace corvane::cloud::testing
