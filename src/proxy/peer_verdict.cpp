#include "proxy/peer_verdict.h"

#include "proxy/client_connection.h"
#include "proxy/peer_owner.h"

namespace tallyrun::proxy_server {

namespace {

template <typename Read>
std::optional<boost::asio::ip::tcp::endpoint> endpoint_or_none(Read read) {
  boost::system::error_code error;
  auto endpoint = read(error);
  if (error)
    return std::nullopt;
  return endpoint;
}

}  // namespace

PeerVerdict::PeerVerdict(const boost::asio::ip::tcp::socket& socket)
    : local_(endpoint_or_none([&](auto& error) { return socket.local_endpoint(error); })),
      remote_(endpoint_or_none([&](auto& error) { return socket.remote_endpoint(error); })) {}

bool PeerVerdict::is_this_user() {
  if (!verdict_)
    verdict_ = local_ && remote_ && peer_is_this_user(*local_, *remote_);
  return *verdict_;
}

boost::asio::awaitable<bool> peer_is_owner(ClientConnection& client, StoreExecutor workers) {
  PeerVerdict* verdict = client.peer();
  if (verdict == nullptr)
    co_return false;
  if (verdict->known())
    co_return verdict->is_this_user();
  auto look_up = [verdict] { return verdict->is_this_user(); };
  co_return co_await on_store(workers, std::move(look_up));
}

Response peer_owner_refusal() {
  return error_response(http::status::forbidden,
                        "Only the user account that runs Tallyrun may use it: this connection "
                        "does not come from that account");
}

}  // namespace tallyrun::proxy_server
