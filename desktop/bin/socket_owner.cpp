#include "desktop/bin/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane::nmh {

namespace {

constexpr std::string_view kTimeWait = "06";

struct Endpoint {
    std::array<std::uint32_t, 4> words{};
    std::uint16_t port = 0;
};

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
    Number value{};
    const auto [end, problem] =
        std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || problem != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "0100007F:1F90" (ipv4) or 32 hexadecimal digits, a colon and the port (ipv6).
std::optional<Endpoint> parse_endpoint(std::string_view text, SocketTable kind) {
    const std::size_t words = kind == SocketTable::ipv4 ? 1 : 4;
    if (text.size() != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
    Endpoint endpoint;
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = parse_number<std::uint32_t>(text.substr(i * 8, 8), 16);
        if (!word) return std::nullopt;
        endpoint.words[i] = *word;
    }
    const auto port = parse_number<std::uint16_t>(text.substr(words * 8 + 1), 16);
    if (!port) return std::nullopt;
    endpoint.port = *port;
    return endpoint;
}

// The kernel writes each 32-bit address word as the hexadecimal of its in-memory value,
// so a word is compared with the in-memory form of the address, whatever the byte order.
std::array<std::uint32_t, 4> loopback_words(SocketTable kind) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (kind == SocketTable::ipv4) return {loopback, 0, 0, 0};
    return {0, 0, htonl(0x0000ffffU), loopback};  // ::ffff:127.0.0.1
}

std::string read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<uid_t> server_end_owner(std::string_view table, SocketTable kind,
                                      std::uint16_t server_port, std::uint16_t client_port) {
    const auto loopback = loopback_words(kind);
    std::optional<uid_t> owner;
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

        // "sl local remote st tx:rx tr:when retrnsmt uid ..."
        const auto fields = fields_of(line);
        if (fields.size() < 8) continue;
        const auto local = parse_endpoint(fields[1], kind);
        const auto remote = parse_endpoint(fields[2], kind);
        if (!local || !remote) continue;
        if (local->words != loopback || local->port != server_port || remote->words != loopback ||
            remote->port != client_port) {
            continue;
        }
        // A connection that ended earlier on the same ports shows as root's.
        if (fields[3] == kTimeWait) continue;
        const auto uid = parse_number<uid_t>(fields[7], 10);
        if (!uid || (owner && *owner != *uid)) return std::nullopt;
        owner = uid;
    }
    return owner;
}

bool server_end_is_ours(std::uint16_t server_port, std::uint16_t client_port) {
    // A connection to a port nobody listens on can meet itself when both ports are equal.
    if (server_port == client_port) return false;
    auto owner =
        server_end_owner(read_table("/proc/net/tcp"), SocketTable::ipv4, server_port, client_port);
    if (!owner) {
        owner = server_end_owner(read_table("/proc/net/tcp6"), SocketTable::ipv6, server_port,
                                 client_port);
    }
    return owner && *owner == ::geteuid();
}

bool client_end_is_ours(std::uint16_t server_port, std::uint16_t client_port) {
    if (server_port == client_port) return false;
    // The client's row is the one whose local end is the client port.
    auto owner =
        server_end_owner(read_table("/proc/net/tcp"), SocketTable::ipv4, client_port, server_port);
    if (!owner) {
        owner = server_end_owner(read_table("/proc/net/tcp6"), SocketTable::ipv6, client_port,
                                 server_port);
    }
    return owner && *owner == ::geteuid();
}

}  // namespace corvane::nmh
