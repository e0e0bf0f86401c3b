/*
 * Starts child processes with posix_spawn and follows them through pipes: an Xvfb server for each
 * VirtualDisplay and the program for each run_desktop call. The display has to exist first and
 * outlive the run, which gets its name through the options. Both close their own copy of the
 * pipe's write end right after spawning, because the read end sees the end of the stream only when
 * no writer is left. The collected lines are then searched by report.
 */
#include "desktop/testing/headless.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace corvane::desktop::testing {

namespace {

// The result points into the strings themselves, so `texts` must stay alive and unchanged until
// the spawn call returns. The closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Reads lines until the end of the stream, handing each on as soon as it is complete.
void read_lines(int fd, const std::function<void(std::string)>& line) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one: after "ab\ncd" the line "ab" is handed
        // on and "cd" waits for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // A last line without a newline is still delivered.
    if (!pending.empty()) line(std::move(pending));
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // An exit code of 3 gives 3; a process ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Xvfb writes the display number it chose to this descriptor once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec; the duplicate at 3 does not inherit that flag, so
    // it is the one Xvfb keeps.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  "3",         "-screen",
                                     "0",    "1280x900x24", "-nolisten", "tcp"};
    auto argv = pointers(args);
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        // Keeps the destructor from signalling or waiting for a process that was never started.
        pid_ = -1;
        ::close(fds[0]);
        error_ = std::string("cannot start Xvfb: ") + std::strerror(spawned);
        return;
    }
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // Happens when the stream ends before a digit arrives, for instance because Xvfb exited early.
    // The destructor still reaps the process, as pid_ stays set.
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        return;
    }
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Reaps the server, so no zombie remains and it is gone when the destructor returns.
        wait_exit(pid_);
    }
}

DesktopRun run_desktop(const DesktopOptions& options) {
    DesktopRun run;
    run.log = options.log;

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        // The program sees its own session only.
        if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
            entry.starts_with("HOME=") || entry.starts_with("XDG_"))
            continue;
        // A variable the test sets replaces the inherited one (the first of a name wins).
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        // The name keeps its equals sign, so an extra "LANG=C" replaces LANG but leaves LANGUAGE
        // alone.
        bool replaced = false;
        for (const std::string& extra : options.extra_env) replaced |= extra.starts_with(name);
        if (replaced) continue;
        env.emplace_back(entry);
    }
    env.push_back("DISPLAY=" + options.display);
    env.push_back("HOME=" + options.home.string());
    env.push_back("XDG_DATA_HOME=" + (options.home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (options.home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (options.home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (options.home / "runtime").string());
    // No accessibility bus on a headless server.
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GTK_A11Y=none");
    for (const std::string& extra : options.extra_env) env.push_back(extra);
    std::filesystem::create_directories(options.home / "runtime");
    // The XDG specification wants the runtime folder accessible to its owner alone.
    std::filesystem::permissions(options.home / "runtime", std::filesystem::perms::owner_all);

    std::vector<std::string> args = {options.binary.string()};
    if (!options.script.empty()) args.push_back("--automation-script=" + options.script.string());
    if (!options.output.empty()) args.push_back("--automation-output=" + options.output.string());
    for (const std::string& argument : options.arguments) args.push_back(argument);

    int out[2];
    // Failures before the program runs return no lines and the default exit status of -1.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string log = options.log.string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    // Runs on this thread before any output is read, so what the program prints meanwhile waits in
    // the pipe.
    if (options.on_spawn) options.on_spawn(pid);
    // Reads to the end before waiting for the exit: the other way round, a program that fills the
    // pipe would block on its write and never exit.
    read_lines(out[0], [&](std::string line) {
        if (options.on_line) options.on_line(line);
        run.lines.push_back(std::move(line));
    });
    ::close(out[0]);
    run.exit_status = wait_exit(pid);
    // The program logs its console lines on standard output, which the pipe took: they join
    // standard error in the log file, so a test finds every line the program wrote there.
    if (std::ofstream file(options.log, std::ios::app); file) {
        for (const std::string& line : run.lines) file << line << '\n';
    }
    return run;
}

std::optional<std::string> report(const DesktopRun& run, const std::string& kind) {
    // The trailing space makes the kind match whole: with kind "size", the line "automation size
    // 10 20" gives "10 20", while "automation sizes 3" is passed over.
    const std::string prefix = "automation " + kind + " ";
    for (const std::string& line : run.lines) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace corvane::desktop::testing
