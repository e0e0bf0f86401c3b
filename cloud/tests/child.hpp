// The real program as a child process for the tests that need a process of its
// own (a kill, a signal, limits on files and descriptors): started on a port of
// its choosing, with its log kept for the test to read.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::cloud::testing {

class Child {
public:
    explicit Child(const std::filesystem::path& data, std::vector<std::string> extra_args = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends `signal` and waits for the end.
    void kill(int signal);
    int exit_status() const { return exit_status_; }
    // Still running (not ended, not a zombie of a crash).
    bool alive() const;

    // The child's soft limit of `resource`, and a new one for it.
    rlim_t soft_limit(int resource) const;
    bool set_soft_limit(int resource, rlim_t value);

    // Log lines holding `part`, and a wait until there are `count` of them.
    std::size_t lines_with(std::string_view part) const;
    bool wait_for_lines(std::string_view part, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::thread drain_;
    std::uint16_t port_ = 0;
    int exit_status_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace corvane::cloud::testing
