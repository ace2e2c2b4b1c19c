#pragma once
// The HTTP serving loop that both of Tallyrun's servers run on each connection: reads a request
// under the limits and deadlines of ClientLimits, hands it to the server's handler with a
// ClientConnection to answer through, and goes on to the client's next request while the
// connection is kept alive. Refusals the loop gives itself are in the error form and close the
// connection: 400 for unsound framing (request_framing.h), 413 for a body over the limit; a
// handler that throws before answering gets 500, one that throws after its answer has begun
// is cut off.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "proxy/http_frame.h"
#include "proxy/request_filters.h"

namespace tallyrun::proxy_server {

class ClientConnection;

// Answers one request through `client`, on the connection's event loop. Both refer to the
// serving loop's state and are valid until the returned task ends. An exception derived from
// std::exception ends this request only (see above).
using RequestHandler =
    std::function<boost::asio::awaitable<void>(const Request& request, ClientConnection& client)>;

// How much a client may send and how long it may take: a read or write that runs past its
// deadline, from its start, cuts the client off (the connection is closed, nothing answered).
struct ClientLimits {
  std::size_t header_limit = 64 * 1024;
  std::size_t body_limit = 0;
  std::chrono::steady_clock::duration header_deadline{};
  // For the whole body, however steadily it comes in.
  std::chrono::steady_clock::duration body_deadline{};
  // For each wait for more of the body: a body that stops coming in gives its connection back
  // after this long, not after the whole body deadline. At most body_deadline to mean anything.
  std::chrono::steady_clock::duration body_idle_deadline{};
  std::chrono::steady_clock::duration write_deadline{};  // for each write
};

struct ServingSettings {
  ClientLimits limits{};
  // Whether a request that asks for it ("Expect: 100-continue") is told to send its body.
  bool answer_continue = false;
  // Whether a 500 leaves the connection open for the client's next request, when the request
  // asked for that (answered in its HTTP version); otherwise the 500 closes it.
  bool keep_alive_after_failure = false;
  // Names the server in the line that reports a handler's failure on standard error.
  std::string_view failure_label = "request";
  // The cross-origin decision a request's answers are marked by (ClientConnection); none: no
  // answer is ever marked.
  std::function<CrossOrigin(const Request&)> cross_origin{};
  // Applied last to the header of every answer sent on the connection, the loop's own refusals
  // included; none: answers go as the handler made them.
  std::function<void(http::fields&)> finish{};
  RequestHandler handler{};
};

// Serves `socket` until the client closes it, breaks it or is cut off, then shuts down the
// sending side. `settings` must outlive the returned task.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const ServingSettings& settings);

}  // namespace tallyrun::proxy_server
