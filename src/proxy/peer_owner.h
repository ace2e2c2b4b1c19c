#pragma once
// Who is at the other end of a loopback TCP connection: whether the socket that connected to one
// of our servers belongs to the user account this process runs as. The servers listen on the
// loopback address only, so every client is a process of this machine, but not necessarily one
// of this user's: only this user may see the local access key or change caps.
//
// One implementation per platform: Linux reads the owner's uid from the kernel's socket table
// (/proc/net/tcp, /proc/net/tcp6); Windows finds the owning process in the connection table
// (GetExtendedTcpTable) and compares its token's user with ours; elsewhere it cannot be told, and
// no connection passes.

#include <boost/asio/ip/tcp.hpp>

namespace tallyrun::proxy_server {

// Whether the peer of the connection whose ends, as this process sees them, are `local` (our
// socket's own address and port) and `remote` (the client's), was made by this process's user
// account. False when it belongs to another account, and whenever that cannot be established
// (no such connection in the system's table, the table unreadable, the owner gone): callers
// refuse on false. Blocking: it reads the system's whole connection table, so it belongs off the
// event loops. Safe from any thread.
bool peer_is_this_user(const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote);

}  // namespace tallyrun::proxy_server
