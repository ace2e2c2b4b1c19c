// The peer's owner where this build has no way to look it up (macOS among them: its socket table
// is not read here yet). Not being able to tell is not being allowed: no connection passes, so
// the dashboard and the management routes refuse every client except in a hosted run, where the
// check is off.

#include "proxy/peer_owner.h"

namespace tallyrun::proxy_server {

bool peer_is_this_user(const boost::asio::ip::tcp::endpoint&,
                       const boost::asio::ip::tcp::endpoint&) {
  return false;
}

}  // namespace tallyrun::proxy_server
