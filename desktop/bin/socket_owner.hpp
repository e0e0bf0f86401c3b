// Who owns the far end of a loopback TCP connection, read from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6). The host sends its token only to a socket of its own
// user: any local user can listen on a loopback port the desktop program has left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::nmh {

enum class SocketTable { ipv4, ipv6 };

// The uid of the server end of the connection 127.0.0.1:client_port -> 127.0.0.1:server_port
// in one table's text (an IPv6 table holds it with IPv4-mapped addresses when the listener
// is dual-stack). Until it is accepted that socket carries the listener's owner, afterwards
// the owner of the process that accepted it. None when no row matches or rows disagree.
std::optional<uid_t> server_end_owner(std::string_view table, SocketTable kind,
                                      std::uint16_t server_port, std::uint16_t client_port);

// Whether the server end of our established connection belongs to this process's user.
bool server_end_is_ours(std::uint16_t server_port, std::uint16_t client_port);

// Whether the client end of a connection accepted on `server_port` from `client_port`
// belongs to this process's user: the far process made that socket, so it carries its
// owner. The local bridge serves only its own user's processes this way, as loopback TCP
// has no peer credentials.
bool client_end_is_ours(std::uint16_t server_port, std::uint16_t client_port);

}  // namespace corvane::nmh
