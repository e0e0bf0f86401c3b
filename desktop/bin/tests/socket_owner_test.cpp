// Finding the owner of a loopback connection's server end: in table texts as the kernel
// writes them, and on a real connection of this process.
#include "desktop/bin/socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::nmh {
namespace {
namespace socket_owner_test {

// Rows as an x86-64 kernel writes them: a server on port 0xE659 (58969), a client on
// 0x8640 (34368), 127.0.0.1 as 0100007F.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
// The zero remote end and state 0A mark a listening socket. It has the same uid 1000 as
// kServerEnd, so the case holding only the listener and a TIME_WAIT row, where no owner is
// expected, shows that it is not counted.
constexpr std::string_view kListen =
    "   0: 0100007F:E659 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000"
    "        0 4711 1 0000000000000000 100 0 0 10 0\n";
constexpr std::string_view kServerEnd =
    "   1: 0100007F:E659 0100007F:8640 01 00000000:00000000 00:00000000 00000000  1000"
    "        0 4712 1 0000000000000000 20 4 30 10 -1\n";
// The same connection seen from the other side, with local and remote ends swapped. Its uid 1001
// makes a match in the wrong direction show up as a wrong owner.
constexpr std::string_view kClientEnd =
    "   2: 0100007F:8640 0100007F:E659 01 00000000:00000000 00:00000000 00000000  1001"
    "        0 4713 1 0000000000000000 20 4 30 10 -1\n";
// Same addresses, ports and state as kServerEnd, but uid 1002, so the two rows together give no
// single owner.
constexpr std::string_view kServerEndOfOther =
    "   3: 0100007F:E659 0100007F:8640 01 00000000:00000000 00:00000000 00000000  1002"
    "        0 4714 1 0000000000000000 20 4 30 10 -1\n";
// State 06 is TIME_WAIT, and the row carries uid 0. Counting it would name root as the owner or
// clash with the real row's 1000.
constexpr std::string_view kTimeWait =
    "   4: 0100007F:E659 0100007F:8640 06 00000000:00000000 03:00001770 00000000     0"
    "        0 0 3 0000000000000000\n";
constexpr std::string_view kOtherAddress =
    "   5: 0200007F:E659 0100007F:8640 01 00000000:00000000 00:00000000 00000000  1003"
    "        0 4715 1 0000000000000000 20 4 30 10 -1\n";
// A dual-stack listener holds the IPv4 connection with IPv4-mapped addresses.
constexpr std::string_view kMappedServerEnd =
    "   0: 0000000000000000FFFF00000100007F:E659 0000000000000000FFFF00000100007F:8640 01 "
    "00000000:00000000 00:00000000 00000000  1004        0 4716 1 0000000000000000 20 4 30 10 -1\n";
// This is ::1 on the same two ports. It stands before the mapped row in its case, so a lookup that
// compared ports alone would meet uid 1005 as well as the expected 1004.
constexpr std::string_view kIpv6ServerEnd =
    "   1: 00000000000000000000000001000000:E659 00000000000000000000000001000000:8640 01 "
    "00000000:00000000 00:00000000 00000000  1005        0 4717 1 0000000000000000 20 4 30 10 -1\n";

// Rows bring their own newline and are joined as they are, which lets a case pass broken or blank
// lines.
std::string table(std::initializer_list<std::string_view> rows) {
    std::string text(kHeader);
    for (const auto row : rows) text += row;
    return text;
}

TEST(SocketOwner, FindsTheServerEndOfTheConnection) {
    if (htonl(1) == 1) GTEST_SKIP() << "the rows below are written in little-endian order";
    // An empty owner means that the table names no single owner.
    const struct {
        std::string name;
        std::string text;
        SocketTable kind;
        std::optional<uid_t> owner;
    } cases[] = {
        {"the server end, not the listener or the client end",
         table({kListen, kClientEnd, kServerEnd}), SocketTable::ipv4, 1000},
        {"a connection left in TIME_WAIT does not count", table({kTimeWait, kServerEnd}),
         SocketTable::ipv4, 1000},
        {"only the listener and a TIME_WAIT row", table({kListen, kTimeWait}), SocketTable::ipv4,
         std::nullopt},
        {"another address on the same ports", table({kOtherAddress}), SocketTable::ipv4,
         std::nullopt},
        {"two rows that disagree", table({kServerEnd, kServerEndOfOther}), SocketTable::ipv4,
         std::nullopt},
        {"a dual-stack listener's IPv4-mapped end", table({kIpv6ServerEnd, kMappedServerEnd}),
         SocketTable::ipv6, 1004},
        {"rows of the other table's form are passed over", table({kServerEnd}), SocketTable::ipv6,
         std::nullopt},
        {"broken rows are passed over",
         table({"   9: 0100007F:E659 0100007F:8640 01\n", "garbage\n", "\n", kServerEnd}),
         SocketTable::ipv4, 1000},
        {"an empty table", "", SocketTable::ipv4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's port goes first, then the client's, both as plain numbers in host order.
        EXPECT_EQ(server_end_owner(c.text, c.kind, 0xE659, 0x8640), c.owner);
    }
}

// Listens on loopback and reports the chosen port; the caller closes the descriptor. The checks
// are EXPECT because a fatal ASSERT needs a function returning void.
int listening_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero here, so the kernel picks a free port and test runs do not collide on
    // a fixed one.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return fd;
}

// Returns the connected client descriptor, which the caller closes, and the port the kernel gave
// it.
int connect_to(std::uint16_t port, std::uint16_t& local_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Overwrites the server's address with the client's own, whose port is known only after
    // connect.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    local_port = ntohs(address.sin_port);
    return fd;
}

TEST(SocketOwner, RecognisesAConnectionToOwnListenerBeforeAndAfterAccept) {
    std::uint16_t port = 0;
    std::uint16_t client_port = 0;
    const int listener = listening_socket(port);
    // The blocking connect completes without an accept, because the kernel finishes the handshake
    // and queues the connection on the listener.
    const int client = connect_to(port, client_port);
    // At this point the process has no descriptor for the server end, only the listener it is
    // queued on.
    EXPECT_TRUE(server_end_is_ours(port, client_port)) << "still in the accept queue";
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(server_end_is_ours(port, client_port)) << "accepted";
    // The ports of a connection that does not exist.
    EXPECT_FALSE(server_end_is_ours(port, static_cast<std::uint16_t>(client_port ^ 1)));
    for (const int fd : {accepted, client, listener}) (void)::close(fd);  // test cleanup
}

}  // namespace socket_owner_test
}  // namespace
}  // namespace corvane::nmh
