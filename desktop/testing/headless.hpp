// Runs the real corvane-desktop without a screen, for the end-to-end test and the
// benchmarks: a private X server (Xvfb), the program in automation mode with a check
// script, and its report lines read as they come. No step waits for a fixed time: each
// waits for the line, the file descriptor or the exit it needs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::desktop::testing {

// An Xvfb server on a free display, stopped when destroyed.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when the server could not start (see error()).
    const std::string& name() const noexcept { return name_; }
    const std::string& error() const noexcept { return error_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

struct DesktopRun {
    std::vector<std::string> lines;  // standard output, line by line
    int exit_status = -1;            // -1 when it did not exit normally
    std::filesystem::path log;       // its standard error
};

struct DesktopOptions {
    std::filesystem::path binary;
    std::filesystem::path script;  // empty: a plain launch, without the automation harness
    std::filesystem::path output;  // the screenshot goes here; empty for none
    std::filesystem::path home;    // HOME and the XDG folders beneath it
    std::string display;
    std::filesystem::path log;           // standard error of the program
    std::vector<std::string> extra_env;  // "NAME=value"
    // Called with each line of standard output the moment it is complete.
    std::function<void(const std::string&)> on_line;
    // Called once the process exists.
    std::function<void(pid_t)> on_spawn;
    // Further arguments after the harness's own: links for the program to open.
    std::vector<std::string> arguments{};
};

// Starts the program and reads its standard output until it closes, then waits for it.
DesktopRun run_desktop(const DesktopOptions& options);

// The text after "automation <kind> " of the first line of that kind.
std::optional<std::string> report(const DesktopRun& run, const std::string& kind);

}  // namespace corvane::desktop::testing
