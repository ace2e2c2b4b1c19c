#pragma once
// The owner verdict of one client connection (peer_owner.h), looked up at most once: on the
// first request that needs it, and only by a server that checks it, so that a connection no
// check concerns (a proxied call) costs nothing. Owned by the connection's serving coroutine
// (http_serving.h) and reached through its ClientConnection.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/http_frame.h"
#include "proxy/store_calls.h"

namespace tallyrun::proxy_server {

class ClientConnection;

class PeerVerdict {
 public:
  // Takes the connection's two ends now; a socket whose ends cannot be read (the client gone
  // already) gets a verdict that never passes.
  explicit PeerVerdict(const boost::asio::ip::tcp::socket& socket);
  PeerVerdict(const PeerVerdict&) = delete;
  PeerVerdict& operator=(const PeerVerdict&) = delete;

  // Whether the connection's peer is this user's; looked up by the first call, blocking (see
  // peer_is_this_user), and remembered. One caller at a time, as a connection's requests come.
  bool is_this_user();
  // Whether is_this_user() would answer without a lookup.
  bool known() const noexcept { return verdict_.has_value(); }

 private:
  std::optional<boost::asio::ip::tcp::endpoint> local_;
  std::optional<boost::asio::ip::tcp::endpoint> remote_;
  std::optional<bool> verdict_;
};

// Whether `client`'s peer is this user's, the lookup done on `workers` when it is not known yet,
// so that the event loop never reads the system's connection table itself. False for a
// connection that has no verdict.
boost::asio::awaitable<bool> peer_is_owner(ClientConnection& client, StoreExecutor workers);

// The refusal of a connection from another user account, or one whose owner cannot be told:
// 403 in the error form.
Response peer_owner_refusal();

}  // namespace tallyrun::proxy_server
