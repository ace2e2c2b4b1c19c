#pragma once
// One client connection of a Tallyrun server, as the routes see it while they answer one
// request. Owned by the connection's serving coroutine (http_serving.h); a route holds it only
// for the duration of its call. Every method must be called from the connection's event loop.

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "proxy/http_frame.h"
#include "proxy/http_serving.h"
#include "proxy/request_filters.h"

namespace tallyrun::proxy_server {

class PeerVerdict;

class ClientConnection {
 public:
  // `stream` and `buffer` belong to the serving coroutine and outlive this object; `buffer` may
  // hold bytes of the client's next request, which wait_until_gone() appends to.
  ClientConnection(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                   const Request& request, CrossOrigin cross_origin);
  // As above, for a connection served by serve_connection(): the cross-origin decision, the
  // write deadline and the last touch of every answer are those of `settings`, which outlives
  // this object, as does `peer`, the connection's owner verdict.
  ClientConnection(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                   const Request& request, const ServingSettings& settings,
                   PeerVerdict* peer = nullptr);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Sends a whole answer, marked for an admitted origin. Throws when the client is gone.
  boost::asio::awaitable<void> send(Response response);
  // Sends a whole answer whose payload fields are the caller's, as an answer to HEAD needs (it
  // tells the length of a body it leaves out); the type is not guessed either. Marked like
  // send(). Returns false once the client is gone or too slow to take it in time; nothing throws.
  boost::asio::awaitable<bool> send_as_given(Response response);

  // A streamed answer: the header now, then each piece of the body as it comes, then the end.
  // Each returns false once the client is gone or too slow to take a write in time; nothing
  // throws. To an HTTP/1.1 client the body is chunked; HTTP/1.0 knows no chunked coding, so an
  // HTTP/1.0 client gets the bare bytes and end_stream() ends the body by ending the connection.
  // The header says which in Connection: "keep-alive" while the connection outlives the answer,
  // "close" otherwise; it never carries a Content-Length. A stream cut off before end_stream()
  // shows to an HTTP/1.1 client as a body without its last chunk; to an HTTP/1.0 client it
  // looks like an end.
  boost::asio::awaitable<bool> start_stream(http::response<http::empty_body> header);
  boost::asio::awaitable<bool> send_chunk(std::string_view data);
  boost::asio::awaitable<bool> end_stream();

  // Completes when the client closes its side or the connection breaks. Meant to run beside
  // a route's wait on the upstream (awaitable operator ||, or a task of its own with a bound
  // cancellation slot, as the stream relay has it), which cancels it when done first.
  boost::asio::awaitable<void> wait_until_gone();

  bool answered() const noexcept { return answered_; }
  bool keep_alive() const noexcept { return keep_alive_; }
  const CrossOrigin& cross_origin() const noexcept { return cross_origin_; }
  // Who made the client's socket (peer_verdict.h), for the whole connection; null when the
  // connection was given none.
  PeerVerdict* peer() const noexcept { return peer_; }

 private:
  // Marks an answer for an admitted origin and gives it the request's version and this
  // connection's keep-alive; then, once its own fields are set, the server's last touch.
  template <class Body>
  void address(http::response<Body>& answer) const;
  void finish(http::fields& fields) const;

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  const Request& request_;
  CrossOrigin cross_origin_;
  std::chrono::steady_clock::duration write_deadline_;
  const std::function<void(http::fields&)>* finish_ = nullptr;  // none when null or empty
  PeerVerdict* peer_ = nullptr;
  bool answered_ = false;
  bool keep_alive_;
  bool close_delimited_ = false;  // a streamed body that ends with the connection
};

// How long the service waits for a client's request header, for its body, for each more piece
// of the body, and for a client to take one write.
inline constexpr std::chrono::seconds HEADER_DEADLINE{30};
inline constexpr std::chrono::seconds BODY_DEADLINE{300};
inline constexpr std::chrono::seconds BODY_IDLE_DEADLINE{30};
inline constexpr std::chrono::seconds CLIENT_WRITE_DEADLINE{60};
inline constexpr std::size_t BODY_LIMIT = 64u * 1024 * 1024;

}  // namespace tallyrun::proxy_server
