// corvane-cloud: the cloud service as a program. Listens on 127.0.0.1:47821 (the
// client's built-in API base) unless told otherwise, keeps its state under
// $XDG_DATA_HOME/corvane-cloud/, and stops cleanly on SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/mail.hpp"
#include "cloud/server.hpp"
#include "cloud/service.hpp"
#include "cloud/smtp.hpp"
#include "cloud/updates.hpp"
#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::cloud::Server;
using corvane::cloud::ServerOptions;
using corvane::cloud::Service;
using corvane::cloud::ServiceOptions;

// Runs the service process from start to stop. main turns the command line into an Arguments,
// makes the data folder, then builds the mailer, the Service that takes it over, and the Server
// that answers for that Service. parse_arguments, prepare_data_folder and make_mailer print the
// reason for a failure themselves, so main only picks the exit code: 2 for arguments or mail
// settings, 1 for the folder, the database or the listener. Once the server has started, main
// stays in io.run() until a signal handler stops it.
constexpr std::string_view kUsage =
    "usage: corvane-cloud [--listen ADDR:PORT] [--data DIR]\n"
    "                     [--smtp URL --mail-from ADDRESS [--smtp-credentials FILE]]\n"
    "                     [--passkey-rp-id DOMAIN] [--storage-quota BYTES]\n"
    "  --listen ADDR:PORT       where to listen (default 127.0.0.1:47821; [::1]:PORT for IPv6)\n"
    "  --data DIR               the data folder (default $XDG_DATA_HOME/corvane-cloud)\n"
    "  --smtp URL               deliver mail by SMTP: smtps://HOST[:PORT], or smtp://HOST[:PORT]\n"
    "                           with STARTTLS (required unless HOST is this computer);\n"
    "                           without it every message is a file in DIR/outbox\n"
    "  --mail-from ADDRESS      the sender of the service's mail\n"
    "  --smtp-credentials FILE  the SMTP user name on its first line, the password on its\n"
    "                           second (or CORVANE_SMTP_USER and CORVANE_SMTP_PASSWORD)\n"
    "  --passkey-rp-id DOMAIN   offer account passkeys for this domain, the one clients\n"
    "                           reach the service under by https (without it, none)\n"
    "  --storage-quota BYTES    the most the service stores in all (its database and the\n"
    "                           attachment chunks); a write past it is refused\n";

// What the command line asked for. An empty optional means the option was not given, which
// parse_arguments needs to tell --mail-from without --smtp from a complete mail setup; an empty
// `data` is replaced by the default folder before the struct is returned.
struct Arguments {
    ServerOptions server{.address = "127.0.0.1", .port = 47821, .log_requests = true};
    fs::path data;
    std::optional<std::string> smtp;
    std::optional<std::string> mail_from;
    std::optional<fs::path> smtp_credentials;
    std::optional<std::string> passkey_rp_id;
    std::optional<std::int64_t> storage_quota;
};

// A lower-case domain name of two or more labels: what WebAuthn takes as a relying party.
bool plausible_domain(std::string_view text) {
    // At least one dot is needed, so "localhost" is refused, and an empty label is caught at the
    // front, at the back or as ".." in the middle. 253 is the longest a domain name can be in text
    // form.
    if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos ||
        text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return false;
    // Compared by range rather than with std::islower, so the result does not depend on the
    // locale. Upper case is refused, not folded.
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// Splits ADDR:PORT without looking the address up; the host text goes to the server as it stands.
// "[::1]:8080" gives "::1" and 8080.
std::optional<ServerOptions> parse_listen(std::string_view text) {
    // The last colon, because an IPv6 address has colons of its own. A colon at position 0 would
    // leave no host, so ":8080" is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    // The end pointer must reach the end of the text, or "80x" would pass as 80. An empty port or
    // a minus sign fails in from_chars, and the parse goes into an unsigned so that 65536 is seen
    // and refused before the cast to 16 bits could turn it into 0.
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    // This replaces the whole default in Arguments, so log_requests has to be set again here.
    return ServerOptions{.address = std::string(host),
                         .port = static_cast<std::uint16_t>(port),
                         .log_requests = true};
}

std::optional<fs::path> default_data_folder() {
    // A relative XDG_DATA_HOME is passed over, as the XDG base directory rules ask, and HOME is
    // tried next.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        return fs::path(xdg) / "corvane-cloud";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / ".local" / "share" / "corvane-cloud";
    return std::nullopt;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that comes last without its value matches none of the value branches and ends
        // in the usage text. The value is taken with ++i, so the loop does not read it again as an
        // option; a repeated option keeps its last value.
        const bool has_value = i + 1 < argc;
        if (arg == "--listen" && has_value) {
            auto listen = parse_listen(argv[++i]);
            if (!listen) {
                std::fprintf(stderr, "corvane-cloud: --listen wants ADDR:PORT\n");
                return std::nullopt;
            }
            args.server = *listen;
        } else if (arg == "--data" && has_value) {
            args.data = argv[++i];
        } else if (arg == "--smtp" && has_value) {
            args.smtp = argv[++i];
        } else if (arg == "--mail-from" && has_value) {
            args.mail_from = argv[++i];
        } else if (arg == "--smtp-credentials" && has_value) {
            args.smtp_credentials = fs::path(argv[++i]);
        } else if (arg == "--passkey-rp-id" && has_value) {
            args.passkey_rp_id = argv[++i];
            if (!plausible_domain(*args.passkey_rp_id)) {
                std::fprintf(stderr, "corvane-cloud: --passkey-rp-id wants a lower-case domain\n");
                return std::nullopt;
            }
        } else if (arg == "--storage-quota" && has_value) {
            const std::string_view text = argv[++i];
            std::int64_t bytes = 0;
            // As with the port, the whole text must be a number: "10GB" stops at the G and is
            // refused, as are 0, negative numbers and those too large for 64 bits.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
            if (ec != std::errc{} || end != text.data() + text.size() || bytes <= 0) {
                std::fprintf(stderr, "corvane-cloud: --storage-quota wants a number of bytes\n");
                return std::nullopt;
            }
            args.storage_quota = bytes;
        } else if (arg == "--help" || arg == "-h") {
            // fputs needs a terminating NUL, which data() has here only because the view covers a
            // whole string literal.
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else {
            std::fputs(kUsage.data(), stderr);
            return std::nullopt;
        }
    }
    // Checked after the loop, since the options may come in any order.
    if (!args.smtp && (args.mail_from || args.smtp_credentials)) {
        std::fprintf(stderr, "corvane-cloud: --mail-from and --smtp-credentials go with --smtp\n");
        return std::nullopt;
    }
    if (args.data.empty()) {
        auto folder = default_data_folder();
        if (!folder) {
            std::fprintf(stderr, "corvane-cloud: no data folder: set HOME or pass --data\n");
            return std::nullopt;
        }
        args.data = *folder;
    }
    return args;
}

// The folder holds only sealed data and hashes, but still only its owner
// should read it.
bool prepare_data_folder(const fs::path& folder) {
    std::error_code error;
    // True only if a folder was made, so the chmod below leaves the mode of an existing folder
    // alone.
    const bool created = fs::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "corvane-cloud: cannot create %s: %s\n", folder.c_str(),
                     error.message().c_str());
        return false;
    }
    if (created && ::chmod(folder.c_str(), 0700) != 0) {
        std::fprintf(stderr, "corvane-cloud: cannot restrict %s\n", folder.c_str());
        return false;
    }
    return true;
}

// Every connection holds a descriptor: take all the process may have, rather
// than the shell's customary 1024.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    // A process may raise its soft limit up to the hard one without privileges. A failure is only
    // logged: the service still runs, with fewer connections.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        corvane::common::log_warn("corvane-cloud: cannot raise the descriptor limit");
}

// The outbox always; SMTP in front of it when asked, keeping there what it
// cannot deliver.
std::optional<std::shared_ptr<corvane::cloud::Mailer>> make_mailer(const Arguments& args) {
    const fs::path outbox = args.data / corvane::cloud::kOutboxFolder;
    if (!args.smtp) {
        corvane::common::log_info("corvane-cloud: mail goes to the outbox " + outbox.string());
        // No sender is passed, so these messages come from kDefaultMailFrom.
        return std::make_shared<corvane::cloud::OutboxMailer>(outbox);
    }
    auto credentials = corvane::cloud::smtp_credentials(args.smtp_credentials);
    if (!credentials) {
        std::fprintf(stderr, "corvane-cloud: %s\n", credentials.error().c_str());
        return std::nullopt;
    }
    auto mailer = corvane::cloud::SmtpMailer::start(
        corvane::cloud::SmtpSettings{.url = *args.smtp,
                                     .from = args.mail_from.value_or(""),
                                     .credentials = std::move(*credentials)},
        outbox);
    if (!mailer) {
        std::fprintf(stderr, "corvane-cloud: %s\n", mailer.error().c_str());
        return std::nullopt;
    }
    corvane::common::log_info("corvane-cloud: mail goes by SMTP to " + *args.smtp +
                              "; what cannot be delivered stays in " + outbox.string());
    return std::shared_ptr<corvane::cloud::Mailer>(std::move(*mailer));
}

}  // namespace

// The mailer, the database and the updates folder all lie below the data folder, so that is made
// first.
int main(int argc, char** argv) {
    // Under a file-size limit a write past it must fail like any other write
    // (and be answered 500), not end the process.
    ::signal(SIGXFSZ, SIG_IGN);
    raise_descriptor_limit();
    auto args = parse_arguments(argc, argv);
    if (!args) return 2;
    if (!prepare_data_folder(args->data)) return 1;
    ::umask(077);

    // The umask is already set when the mailer and the database create their files: one asked for
    // with mode 0666 comes out as 0600.
    auto mailer = make_mailer(*args);
    if (!mailer) return 2;
    ServiceOptions options;
    options.mailer = std::move(*mailer);
    options.updates_folder = args->data / corvane::cloud::kUpdatesFolder;
    options.passkey_rp_id = args->passkey_rp_id;
    options.storage_quota_bytes = args->storage_quota;
    auto service = Service::open(std::move(options), args->data / corvane::cloud::kDatabaseFile);
    if (!service) {
        std::fprintf(stderr, "corvane-cloud: cannot open the database in %s: %s\n",
                     args->data.c_str(), service.error().message.c_str());
        return 1;
    }
    // Declared after the service and before the server and the signal set, so that on return those
    // two are destroyed first, while the context and the service they use still exist.
    asio::io_context io;
    auto server = Server::start(io, **service, args->server);
    if (!server) {
        std::fprintf(stderr, "corvane-cloud: %s\n", server.error().c_str());
        return 1;
    }
    // An IPv6 address goes back into brackets, or its colons would run into the port in the URL.
    const std::string host = args->server.address.find(':') != std::string::npos
                                 ? "[" + args->server.address + "]"
                                 : args->server.address;
    corvane::common::log_info(
        "corvane-cloud listening on http://" + host + ":" + std::to_string((*server)->port()) +
        std::string(corvane::cloud::kApiPrefix) + " with data in " + args->data.string());

    // The waiting handler counts as work, so run() does not return while the server is idle. Its
    // captures by reference hold because run() is called from this same frame.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        // Set when the wait is cancelled rather than met by a signal; there is nothing to stop
        // then.
        if (error) return;
        corvane::common::log_info("corvane-cloud stopping");
        (*server)->stop();
    });
    io.run();
    return 0;
}
