// corvane-nmh: started by the browser for an extension, it relays each framed message on
// standard input to the desktop program's local API and writes the reply on standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <curl/curl.h>

#include "desktop/bin/corvane_nmh.hpp"
#include "desktop/bin/desktop_client.hpp"
#include "desktop/bin/frames.hpp"

namespace {

[[noreturn]] void terminate_unexpectedly() noexcept {
    static constexpr char kLine[] = "Native host terminated unexpectedly\n";
    // Nothing is left to do when standard error is gone too.
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::_Exit(EXIT_FAILURE);
}

struct Streams {
    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
};

// The frames get private descriptors and the standard ones point at /dev/null, so no
// library writing to standard output can break the framing the browser reads.
Streams hold_streams() {
    Streams streams;
    const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (in < 0 || out < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
        ::dup2(null, STDOUT_FILENO) < 0) {
        // Without spare descriptors the originals serve; nothing else writes to them.
        if (in >= 0) (void)::close(in);    // a duplicate: closing it loses nothing
        if (out >= 0) (void)::close(out);  // likewise
        if (null >= 0) (void)::close(null);
        return streams;
    }
    (void)::close(null);  // dup2 holds it twice already
    streams.in = in;
    streams.out = out;
    return streams;
}

}  // namespace

int main() {
    std::set_terminate(terminate_unexpectedly);
    // A browser that has gone away makes the write fail; that ends the host normally.
    (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
    const Streams streams = hold_streams();
    // Plain HTTP to 127.0.0.1 needs none of the TLS set-up.
    if (curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK) terminate_unexpectedly();

    const corvane::nmh::Transport transport = corvane::nmh::attempt_request;
    for (;;) {
        const auto frame = corvane::nmh::read_frame(streams.in);
        if (!frame) break;
        const auto reply = corvane::nmh::handle_frame(*frame, transport);
        if (!reply) break;
        if (!corvane::nmh::write_frame(streams.out, *reply)) break;
    }
    curl_global_cleanup();
    return EXIT_SUCCESS;
}
