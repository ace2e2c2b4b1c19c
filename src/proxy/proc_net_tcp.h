#pragma once
// Reading the Linux kernel's table of TCP sockets as /proc/net/tcp and /proc/net/tcp6 print it:
// one row per socket, with its local and remote address and port, its state, the uid of the
// account that made it and its inode. Pure text work, so that it can be checked on any system.
//
// A row looks like
//    3: 0100007F:1F40 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000  0 51234 ...
// Addresses are hex words of 32 bits, each printed as the number the machine holds in memory (so
// on a little-endian machine 127.0.0.1 is 0100007F); ports are hex in ordinary order.

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tallyrun::proxy_server {

struct TcpTableRow {
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
  std::uint32_t uid = 0;
  // 0 for a socket no process holds any more (TIME_WAIT, or orphaned while closing): the kernel
  // then prints uid 0 whoever made it, so such a row tells nothing about its owner.
  std::uint64_t inode = 0;
};

// One line of the table, read in the machine's word order `order`; none for the heading line or
// anything else that is not a well-formed row.
std::optional<TcpTableRow> parse_tcp_table_row(std::string_view line,
                                               std::endian order = std::endian::native);

// The uid of the live socket (inode not 0) whose own end is `local` and whose other end is
// `remote`, in `table` (a whole file of either kind). An IPv4 address and its IPv4-mapped IPv6
// form count as the same. None when no live row matches, or when live rows that match disagree.
std::optional<std::uint32_t> tcp_table_owner(std::string_view table,
                                             const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& remote,
                                             std::endian order = std::endian::native);

}  // namespace tallyrun::proxy_server
