// The peer's owner on Linux: the uid column of the peer socket's row in the kernel's table of TCP
// sockets. The peer's row is the mirror of ours: its own end is our remote end, and its other end
// is our local end.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "proxy/peer_owner.h"
#include "proxy/proc_net_tcp.h"

namespace tallyrun::proxy_server {

namespace {

// The whole of a file under /proc, which tells no size beforehand; none when it cannot be read.
std::optional<std::string> read_proc_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// The uid of the peer of our connection `local` to `remote`, from the table at `path`: the row
// whose own end is `remote` and whose other end is `local`.
std::optional<std::uint32_t> owner_in(const char* path, const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& remote) {
  const auto table = read_proc_file(path);
  if (!table)
    return std::nullopt;
  return tcp_table_owner(*table, remote, local);
}

}  // namespace

bool peer_is_this_user(const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote) {
  // A client of an IPv4 address may still have made an IPv6 socket (a dual-stack one, which
  // connects through the IPv4-mapped address): its row is then in tcp6.
  std::optional<std::uint32_t> owner;
  if (remote.address().is_v4() ||
      (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped())) {
    owner = owner_in("/proc/net/tcp", local, remote);
  }
  if (!owner)
    owner = owner_in("/proc/net/tcp6", local, remote);
  return owner && *owner == ::geteuid();
}

}  // namespace tallyrun::proxy_server
