#include "proxy/client_connection.h"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/write.hpp>

namespace tallyrun::proxy_server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

ClientConnection::ClientConnection(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const Request& request, CrossOrigin cross_origin)
    : stream_(stream),
      buffer_(buffer),
      request_(request),
      cross_origin_(cross_origin),
      write_deadline_(CLIENT_WRITE_DEADLINE),
      keep_alive_(request.keep_alive()) {}

ClientConnection::ClientConnection(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const Request& request, const ServingSettings& settings,
                                   PeerVerdict* peer)
    : stream_(stream),
      buffer_(buffer),
      request_(request),
      cross_origin_(settings.cross_origin ? settings.cross_origin(request) : CrossOrigin{}),
      write_deadline_(settings.limits.write_deadline),
      finish_(&settings.finish),
      peer_(peer),
      keep_alive_(request.keep_alive()) {}

template <class Body>
void ClientConnection::address(http::response<Body>& answer) const {
  if (cross_origin_.verdict == CrossOrigin::Verdict::admitted) {
    mark_admitted_fields(answer.base(), cross_origin_.origin);
  }
  answer.version(request_.version());
  answer.keep_alive(keep_alive_);
}

void ClientConnection::finish(http::fields& fields) const {
  if (finish_ != nullptr && *finish_)
    (*finish_)(fields);
}

asio::awaitable<void> ClientConnection::send(Response response) {
  answered_ = true;
  address(response);
  if (response.find(http::field::content_type) == response.end() && !response.body().empty()) {
    response.set(http::field::content_type, "application/json");
  }
  response.prepare_payload();
  finish(response);
  stream_.expires_after(write_deadline_);
  co_await http::async_write(stream_, response, asio::use_awaitable);
}

asio::awaitable<bool> ClientConnection::send_as_given(Response response) {
  answered_ = true;
  address(response);
  finish(response);
  stream_.expires_after(write_deadline_);
  auto [error, written] = co_await http::async_write(stream_, response, tuple_awaitable);
  if (error)
    keep_alive_ = false;
  co_return !error;
}

asio::awaitable<bool> ClientConnection::start_stream(http::response<http::empty_body> header) {
  answered_ = true;
  close_delimited_ = request_.version() < 11;
  if (close_delimited_)
    keep_alive_ = false;
  address(header);
  header.erase(http::field::content_length);
  header.chunked(!close_delimited_);
  // The HTTP library leaves a version's default unsaid (keep-alive in HTTP/1.1): a streamed
  // answer says it, for the clients and intermediaries that look for it.
  header.set(http::field::connection, keep_alive_ ? "keep-alive" : "close");
  finish(header);
  http::response_serializer<http::empty_body> serializer{header};
  stream_.expires_after(write_deadline_);
  auto [error, written] = co_await http::async_write_header(stream_, serializer, tuple_awaitable);
  if (error)
    keep_alive_ = false;
  co_return !error;
}

asio::awaitable<bool> ClientConnection::send_chunk(std::string_view data) {
  if (data.empty())
    co_return true;  // an empty chunk would end the body
  const asio::const_buffer bytes(data.data(), data.size());
  stream_.expires_after(write_deadline_);
  boost::system::error_code error;
  if (close_delimited_) {
    std::tie(error, std::ignore) = co_await asio::async_write(stream_, bytes, tuple_awaitable);
  } else {
    std::tie(error, std::ignore) =
        co_await asio::async_write(stream_, http::make_chunk(bytes), tuple_awaitable);
  }
  if (error)
    keep_alive_ = false;
  co_return !error;
}

asio::awaitable<bool> ClientConnection::end_stream() {
  if (close_delimited_) {
    // Everything written goes out before the end of the connection, which the serving loop
    // completes.
    boost::system::error_code error;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
    co_return !error;
  }
  stream_.expires_after(write_deadline_);
  auto [error, written] =
      co_await asio::async_write(stream_, http::make_chunk_last(), tuple_awaitable);
  if (error)
    keep_alive_ = false;
  co_return !error;
}

asio::awaitable<void> ClientConnection::wait_until_gone() {
  // Reads on the bare socket, so that the stream's write deadlines do not apply here. Bytes
  // that arrive are the client's next request: they stay in the buffer for the next parse,
  // up to a bound past which the watch stops reading and only waits.
  constexpr std::size_t max_pending = 64 * 1024;
  for (;;) {
    if (buffer_.size() >= max_pending) {
      // Whatever ends the wait, the client's next request no longer fits: close afterwards.
      std::ignore =
          co_await stream_.socket().async_wait(asio::socket_base::wait_error, tuple_awaitable);
      keep_alive_ = false;
      co_return;
    }
    auto [error, n] =
        co_await stream_.socket().async_read_some(buffer_.prepare(4096), tuple_awaitable);
    buffer_.commit(n);
    if (error) {
      if (error != asio::error::operation_aborted)
        keep_alive_ = false;
      co_return;
    }
  }
}

}  // namespace tallyrun::proxy_server
