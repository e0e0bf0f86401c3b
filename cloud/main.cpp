// corvane-cloud: the cloud service as a program. Listens on 127.0.0.1:47821 (the
// client's built-in API base) unless told otherwise, keeps its state under
// $XDG_DATA_HOME/corvane-cloud/, and stops cleanly on SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/server.hpp"
#include "cloud/service.hpp"
#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::cloud::Server;
using corvane::cloud::ServerOptions;
using corvane::cloud::Service;
using corvane::cloud::ServiceOptions;

constexpr std::string_view kUsage =
    "usage: corvane-cloud [--listen ADDR:PORT] [--data DIR]\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:47821; [::1]:PORT for IPv6)\n"
    "  --data DIR          the data folder (default $XDG_DATA_HOME/corvane-cloud)\n";

struct Arguments {
    ServerOptions server{.address = "127.0.0.1", .port = 47821, .log_requests = true};
    fs::path data;
};

std::optional<ServerOptions> parse_listen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    return ServerOptions{.address = std::string(host),
                         .port = static_cast<std::uint16_t>(port),
                         .log_requests = true};
}

std::optional<fs::path> default_data_folder() {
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
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else {
            std::fputs(kUsage.data(), stderr);
            return std::nullopt;
        }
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

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_arguments(argc, argv);
    if (!args) return 2;
    if (!prepare_data_folder(args->data)) return 1;
    ::umask(077);

    auto service = Service::open(ServiceOptions{}, args->data / corvane::cloud::kDatabaseFile);
    if (!service) {
        std::fprintf(stderr, "corvane-cloud: cannot open the database in %s: %s\n",
                     args->data.c_str(), service.error().message.c_str());
        return 1;
    }
    asio::io_context io;
    auto server = Server::start(io, **service, args->server);
    if (!server) {
        std::fprintf(stderr, "corvane-cloud: %s\n", server.error().c_str());
        return 1;
    }
    const std::string host = args->server.address.find(':') != std::string::npos
                                 ? "[" + args->server.address + "]"
                                 : args->server.address;
    corvane::common::log_info(
        "corvane-cloud listening on http://" + host + ":" + std::to_string((*server)->port()) +
        std::string(corvane::cloud::kApiPrefix) + " with data in " + args->data.string());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        corvane::common::log_info("corvane-cloud stopping");
        (*server)->stop();
    });
    io.run();
    return 0;
}
