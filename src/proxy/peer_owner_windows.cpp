// The peer's owner on Windows: the process that holds the peer's end of the connection, from the
// connection table with owning processes (GetExtendedTcpTable), and the user of that process's
// token, compared with the user of our own. The peer's row is the mirror of ours: its own end is
// our remote end, and its other end is our local end.

#include "proxy/peer_owner.h"  // Asio first: it brings winsock2.h before windows.h

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tallyrun::proxy_server {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

// The connection table of one address family (AF_INET, AF_INET6), its rows with their owning
// process; empty when it cannot be read.
std::vector<unsigned char> connection_table(ULONG family) {
  // Each call takes a fresh snapshot, and on a busy machine the table grows between the call
  // that tells its size and the next: a buffer of exactly the size told keeps coming up short.
  // So the buffer starts with room for some hundreds of rows and is made twice the size told each
  // time, which outgrows connections opened in the meantime.
  std::vector<unsigned char> table(16 * 1024);
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD status = GetExtendedTcpTable(table.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR)
      return table;
    if (status != ERROR_INSUFFICIENT_BUFFER)
      return {};
    table.assign(std::size_t{size} * 2, 0);
  }
  return {};
}

ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::uint16_t port_of(DWORD table_port) {
  return ntohs(static_cast<u_short>(table_port & 0xffff));
}

// The process holding the socket whose own end is `self` and other end `other`, both IPv4; none
// when no row with a known owner matches.
std::optional<DWORD> owner_v4(const ip::address_v4& self, std::uint16_t self_port,
                              const ip::address_v4& other, std::uint16_t other_port) {
  const auto buffer = connection_table(AF_INET);
  if (buffer.empty())
    return std::nullopt;
  const auto& table = *reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const auto self_bytes = self.to_bytes();
  const auto other_bytes = other.to_bytes();
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table.table[i];
    // The addresses are in network order, as the bytes of an in_addr.
    if (row.dwOwningPid != 0 && port_of(row.dwLocalPort) == self_port &&
        port_of(row.dwRemotePort) == other_port &&
        std::memcmp(&row.dwLocalAddr, self_bytes.data(), 4) == 0 &&
        std::memcmp(&row.dwRemoteAddr, other_bytes.data(), 4) == 0) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::optional<DWORD> owner_v6(const ip::address_v6& self, std::uint16_t self_port,
                              const ip::address_v6& other, std::uint16_t other_port) {
  const auto buffer = connection_table(AF_INET6);
  if (buffer.empty())
    return std::nullopt;
  const auto& table = *reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
  const auto self_bytes = self.to_bytes();
  const auto other_bytes = other.to_bytes();
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table.table[i];
    if (row.dwOwningPid != 0 && port_of(row.dwLocalPort) == self_port &&
        port_of(row.dwRemotePort) == other_port &&
        std::memcmp(row.ucLocalAddr, self_bytes.data(), 16) == 0 &&
        std::memcmp(row.ucRemoteAddr, other_bytes.data(), 16) == 0) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

ip::address_v6 as_v6(const ip::address& address) {
  return address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
}

// The process that made the peer's socket: an IPv4 client may also have used a dual-stack IPv6
// socket, whose row is in the IPv6 table under the IPv4-mapped addresses.
std::optional<DWORD> peer_process(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const ip::address ours = plain(local.address());
  const ip::address theirs = plain(remote.address());
  if (ours.is_v4() && theirs.is_v4()) {
    if (auto pid = owner_v4(theirs.to_v4(), remote.port(), ours.to_v4(), local.port()))
      return pid;
  }
  return owner_v6(as_v6(theirs), remote.port(), as_v6(ours), local.port());
}

// The TOKEN_USER of a process's token, in a buffer of its own; none when it cannot be read (a
// process of another account is often closed to us: that counts as not ours).
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token))
    return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // fails, telling the size
  std::vector<unsigned char> info(size);
  const bool read =
      size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size) != FALSE;
  CloseHandle(token);
  if (!read)
    return std::nullopt;
  return info;
}

PSID sid_of(const std::vector<unsigned char>& info) {
  return reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
}

bool runs_as_this_user(DWORD pid) {
  if (pid == GetCurrentProcessId())
    return true;
  static const std::optional<std::vector<unsigned char>> own = token_user(GetCurrentProcess());
  if (!own)
    return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr)
    return false;
  auto theirs = token_user(process);
  CloseHandle(process);
  return theirs && EqualSid(sid_of(*theirs), sid_of(*own)) != FALSE;
}

}  // namespace

bool peer_is_this_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const auto pid = peer_process(local, remote);
  return pid && runs_as_this_user(*pid);
}

}  // namespace tallyrun::proxy_server
