#include "proxy/http_serving.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/client_connection.h"
#include "proxy/peer_verdict.h"
#include "proxy/request_framing.h"

namespace tallyrun::proxy_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::string_body>;

// What reading one request came to: a whole request in the parser, or the end of the
// connection, with the refusal the client is owed first, if any.
struct ReadOutcome {
  bool complete = false;
  std::optional<Response> refusal{};
};

ReadOutcome refused(http::status status, std::string_view detail) {
  Response refusal = error_response(status, detail);
  refusal.keep_alive(false);
  return {.refusal = std::move(refusal)};
}

constexpr std::string_view FRAMING_REFUSAL = "Invalid request framing";

ReadOutcome read_failure(const boost::system::error_code& error) {
  // A declared length over the limit shows while the header is read, a chunked body's while
  // the body is.
  if (error == http::error::body_limit)
    return refused(http::status::payload_too_large, "Request body too large");
  if (is_framing_error(error))
    return refused(http::status::bad_request, FRAMING_REFUSAL);
  return {};  // closed, timed out or not HTTP: nothing to answer
}

// Reads the body piece by piece, each read under the idle deadline and all of them under the
// body deadline: each read that completes has given the parser more of the body.
asio::awaitable<ReadOutcome> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       Parser& parser, const ClientLimits& limits) {
  const auto body_end = std::chrono::steady_clock::now() + limits.body_deadline;
  while (!parser.is_done()) {
    stream.expires_at(
        std::min(body_end, std::chrono::steady_clock::now() + limits.body_idle_deadline));
    auto [error, consumed] =
        co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
    if (error)
      co_return read_failure(error);
  }
  co_return ReadOutcome{.complete = true};
}

asio::awaitable<ReadOutcome> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          Parser& parser, const ServingSettings& settings) {
  stream.expires_after(settings.limits.header_deadline);
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
  if (header_error)
    co_return read_failure(header_error);
  if (!has_sound_framing(parser.get()))
    co_return refused(http::status::bad_request, FRAMING_REFUSAL);
  if (settings.answer_continue && parser.get()[http::field::expect] == "100-continue") {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [write_error, n] =
        co_await asio::async_write(stream, asio::buffer(go_on), tuple_awaitable);
    if (write_error)
      co_return ReadOutcome{};
  }
  co_return co_await read_body(stream, buffer, parser, settings.limits);
}

// Writes an answer the loop gives itself; false once the client is gone or too slow.
asio::awaitable<bool> write_own(beast::tcp_stream& stream, Response& answer,
                                const ServingSettings& settings) {
  if (settings.finish)
    settings.finish(answer);
  stream.expires_after(settings.limits.write_deadline);
  auto [error, written] = co_await http::async_write(stream, answer, tuple_awaitable);
  co_return !error;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const ServingSettings& settings) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  PeerVerdict peer(stream.socket());
  for (;;) {
    Parser parser;
    parser.header_limit(settings.limits.header_limit);
    parser.body_limit(settings.limits.body_limit);
    ReadOutcome read = co_await read_request(stream, buffer, parser, settings);
    if (!read.complete) {
      if (read.refusal)
        co_await write_own(stream, *read.refusal, settings);  // closing either way
      break;
    }

    const Request request = parser.release();
    ClientConnection client(stream, buffer, request, settings, &peer);
    bool failed = false;
    try {
      co_await settings.handler(request, client);
    } catch (const std::exception& failure) {
      failed = true;
      std::cerr << "[Tallyrun] " << settings.failure_label << " failed: " << failure.what() << '\n';
    }
    if (failed) {
      if (client.answered())
        break;  // an answer has begun: cut it off
      Response answer =
          error_response(http::status::internal_server_error, "Internal Server Error");
      if (settings.keep_alive_after_failure) {
        answer.version(request.version());
        answer.keep_alive(client.keep_alive());
      } else {
        answer.keep_alive(false);
      }
      if (!co_await write_own(stream, answer, settings) || !answer.keep_alive())
        break;
      continue;
    }
    if (!client.keep_alive())
      break;
  }
  boost::system::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tallyrun::proxy_server
