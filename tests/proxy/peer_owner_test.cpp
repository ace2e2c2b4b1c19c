// Finding who made the peer of a connection: the rows of the kernel's socket table, and the
// lookup itself on a live connection of this process.

#include <bit>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxy/peer_owner.h"
#include "proxy/proc_net_tcp.h"
#include "support/test_platform.h"

namespace tallyrun::testing {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;
using proxy_server::tcp_table_owner;

tcp::endpoint at(const char* address, unsigned short port) {
  return {ip::make_address(address), port};
}

// As a little-endian machine prints them. The server listens on 127.0.0.1:8000 (1F40) and on
// [::1]:8000; the rows of its clients have it as their remote end.
constexpr const char* TCP =
    R"(  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4194 1 0000000024471045 100 0 0 10 0
   1: 0100007F:A2C4 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000        0 51234 1 00000000a1b2c3d4 20 4 30 10 -1
   2: 0100007F:1F40 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000     0        0 51235 1 00000000a1b2c3d5 20 4 30 10 -1
   3: 0100007F:A2C5 0100007F:1F40 06 00000000:00000000 03:00000B42 00000000     0        0 0 3 00000000890038db
   4: 0100007F:A2C6 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1001        0 51240 1 00000000a1b2c3d6 20 4 30 10 -1
   5: 0100007F:A2C7 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1004        0 51241 1 00000000a1b2c3d7 20 4 30 10 -1
   6: 0100007F:A2C7 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1005        0 51242 1 00000000a1b2c3d8 20 4 30 10 -1
)";
constexpr const char* TCP6 =
    R"(  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 00000000000000000000000001000000:B000 00000000000000000000000001000000:1F40 01 00000000:00000000 00:00000000 00000000  1002        0 61234 1 00000000a1b2c3d9 20 4 30 10 -1
   1: 0000000000000000FFFF00000100007F:C000 0000000000000000FFFF00000100007F:1F40 01 00000000:00000000 00:00000000 00000000  1003        0 61235 1 00000000a1b2c3da 20 4 30 10 -1
)";

TEST(TcpTable, TheOwnerIsTheUidOfTheOneLiveRowOfThatConnection) {
  const tcp::endpoint server = at("127.0.0.1", 8000);
  const struct {
    const char* label;
    const char* table;
    tcp::endpoint local;  // the peer's own end
    tcp::endpoint remote;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"IPv4 client", TCP, at("127.0.0.1", 0xA2C4), server, 1000},
      {"another client", TCP, at("127.0.0.1", 0xA2C6), server, 1001},
      // The server's own socket of that connection: the ends the other way round.
      {"server side", TCP, server, at("127.0.0.1", 0xA2C4), 0},
      {"ends swapped", TCP, server, at("127.0.0.1", 0xA2C6), std::nullopt},
      {"closed, no owner left", TCP, at("127.0.0.1", 0xA2C5), server, std::nullopt},
      {"two live rows disagree", TCP, at("127.0.0.1", 0xA2C7), server, std::nullopt},
      {"no such port", TCP, at("127.0.0.1", 0xA2C8), server, std::nullopt},
      {"other address", TCP, at("127.0.0.2", 0xA2C4), server, std::nullopt},
      {"IPv6 client", TCP6, at("::1", 0xB000), at("::1", 8000), 1002},
      {"IPv6 row, IPv4 ends", TCP6, at("0.0.0.1", 0xB000), server, std::nullopt},
      {"dual-stack client", TCP6, at("127.0.0.1", 0xC000), server, 1003},
      {"dual-stack, mapped ends", TCP6, at("::ffff:127.0.0.1", 0xC000),
       at("::ffff:127.0.0.1", 8000), 1003},
      {"IPv4 ends in the IPv6 table", TCP6, at("127.0.0.1", 0xA2C4), server, std::nullopt},
      {"empty table", "", at("127.0.0.1", 0xA2C4), server, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tcp_table_owner(c.table, c.local, c.remote, std::endian::little), c.owner);
  }
}

TEST(TcpTable, WordsAreReadInTheMachinesOrder) {
  const std::string row =
      "   1: 7F000001:A2C4 7F000001:1F40 01 00000000:00000000 00:00000000 00000000  1000  0 51234 "
      "1";
  EXPECT_EQ(tcp_table_owner(row, at("127.0.0.1", 0xA2C4), at("127.0.0.1", 8000), std::endian::big),
            1000u);
  EXPECT_EQ(
      tcp_table_owner(row, at("127.0.0.1", 0xA2C4), at("127.0.0.1", 8000), std::endian::little),
      std::nullopt);
  const std::string row6 =
      "   0: 00000000000000000000000000000001:B000 00000000000000000000000000000001:1F40 01 "
      "00000000:00000000 00:00000000 00000000  1002        0 61234 1";
  EXPECT_EQ(tcp_table_owner(row6, at("::1", 0xB000), at("::1", 8000), std::endian::big), 1002u);
}

TEST(TcpTable, MalformedRowsAreNoRows) {
  for (const std::string line : {
           "",
           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
           "   1: 0100007F:A2C4 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000",
           "   1: 0100007F:A2C4 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  x 0 5 1",
           "   1: 0100007F 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000 0 5 1",
           "   1: 0100007:A2C4 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000 0 5 1",
           "   1: 0100007F:A2C 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000 0 5 1",
           "   1: 0100007G:A2C4 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000 0 5 "
           "1",
           "   1: 0100007F:A2C4 00000000000000000000000001000000:1F40 01 0:0 0:0 0  1000 0 5 1",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(proxy_server::parse_tcp_table_row(line), std::nullopt);
  }
}

// One byte from the client to the accepted end. Wine names the owner of a socket by the process
// that holds its descriptor, which a Wine process fetches from the Wine server on its first read
// or write; Windows names it when the socket is made. Real clients have written their request
// before anyone asks who they are.
void say_hello(tcp::socket& client, tcp::socket& served) {
  const char hello = 'h';
  boost::asio::write(client, boost::asio::buffer(&hello, 1));
  char heard = 0;
  boost::asio::read(served, boost::asio::buffer(&heard, 1));
}

// Connects to a listener of this process, from an IPv4 socket and from a dual-stack IPv6 one
// through the IPv4-mapped address, and asks about the accepted end.
TEST(PeerOwner, AConnectionOfThisProcessIsThisUsersAndNoConnectionIsNobodys) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  const struct {
    const char* label;
    tcp protocol;
    ip::address address;
  } clients[] = {
      {"IPv4", tcp::v4(), ip::address_v4::loopback()},
      {"dual-stack IPv6", tcp::v6(),
       ip::make_address_v6(ip::v4_mapped, ip::address_v4::loopback())},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.label);
    if (c.protocol == tcp::v6() && running_under_wine()) {
      std::cout << "Wine names no owner for the row of a dual-stack socket: that case is left out\n";
      continue;
    }
    tcp::socket client(io);
    boost::system::error_code error;
    client.open(c.protocol, error);
    if (!error && c.protocol == tcp::v6())
      client.set_option(ip::v6_only(false), error);
    if (!error)
      client.connect({c.address, port}, error);
    if (error && c.protocol == tcp::v6()) {
      std::cout << "no IPv6 sockets here (" << error.message() << "): that case is left out\n";
      continue;
    }
    ASSERT_FALSE(error) << error.message();
    tcp::socket served = acceptor.accept();
    say_hello(client, served);
    EXPECT_TRUE(proxy_server::peer_is_this_user(served.local_endpoint(), served.remote_endpoint()));
    // Nothing connects the listener to itself.
    EXPECT_FALSE(proxy_server::peer_is_this_user(served.local_endpoint(), served.local_endpoint()));
  }
}

}  // namespace
}  // namespace tallyrun::testing
