#include "proxy/proxy_server.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/router.h"
#include "proxy/store_calls.h"

namespace tallyrun::proxy_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Answers that the frame gives itself, before or instead of a route.
std::optional<Response> frame_refusal(const Request& request, const CrossOrigin& cross_origin) {
  if (!is_trusted_host(request[http::field::host])) {
    return error_response(http::status::bad_request, "Invalid host header");
  }
  if (cross_origin.verdict == CrossOrigin::Verdict::refused) {
    return error_response(http::status::forbidden, "Cross-origin request refused");
  }
  if (cross_origin.verdict == CrossOrigin::Verdict::preflight) {
    return preflight_response(request, cross_origin.origin);
  }
  return std::nullopt;
}

// Desktops often start programs with a soft limit of 1024 open files, too few for the connections
// the server admits. Windows has no such limit on sockets.
void make_room_for_descriptors(std::size_t wanted) {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);  // when refused, accepting slows down instead (see below)
#else
  (void)wanted;
#endif
}

bool out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

std::size_t loop_count(const ServerSettings& settings) {
  if (settings.loop_threads > 0)
    return settings.loop_threads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
}

std::vector<std::unique_ptr<asio::io_context>> make_loops(const ServerSettings& settings) {
  std::vector<std::unique_ptr<asio::io_context>> loops(loop_count(settings));
  for (auto& loop : loops)
    loop = std::make_unique<asio::io_context>(1);  // each is run by one thread
  return loops;
}

}  // namespace

struct ProxyServer::State {
  State(const ServerSettings& settings, const Router& router)
      : settings(settings), router(router), loops(make_loops(settings)), acceptor(*loops.front()) {
    make_room_for_descriptors(2 * settings.max_connections + 256);
    const tcp::endpoint endpoint(asio::ip::make_address(settings.address), settings.port);
    acceptor.open(endpoint.protocol());
#if !defined(_WIN32)
    // Lets a restarted service bind while old connections linger in TIME_WAIT. On Windows the
    // option would let two servers share the port, so it stays off there.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> dispatch(ClientConnection& client, const Request& request,
                                 const CrossOrigin& cross_origin);

  ServerSettings settings;
  const Router& router;
  // Connections are dealt to the loops in turn and stay on theirs; loops.front() also accepts.
  // One loop relaying many streams queues each line behind the others' work (and a call's start
  // and end cost it far more than a line); several loops keep that queue short.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next_loop = 0;  // touched only by the accept loop
  // Store work waits on the store lock most of its time: the more threads, the more metering
  // steps can wait behind one save and join the next (see the store's grouped commit); but each
  // thread that allocates keeps an allocator arena of its own. 32 measured best under both
  // (bench/service_bench.sh). Joined before the loops go, which own the connections' frames.
  asio::thread_pool workers{32};
  tcp::acceptor acceptor;
  std::atomic<std::size_t> open_connections{0};  // counted down on each connection's own loop
};

asio::awaitable<void> ProxyServer::State::accept_loop() {
  for (;;) {
    asio::io_context& home = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    auto [error, socket] = co_await acceptor.async_accept(home, tuple_awaitable);
    if (error == asio::error::operation_aborted)
      co_return;
    if (out_of_descriptors(error)) {
      // The pending connection stays queued; accepting again at once would only spin.
      asio::steady_timer pause(*loops.front(), std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (error)
      continue;  // a connection that failed while being accepted concerns only itself
    if (open_connections >= settings.max_connections) {
      boost::system::error_code ignored;  // the refused client sees the connection close
      socket.close(ignored);
      continue;
    }
    // A stream writes each event as it comes: Nagle's algorithm would hold an event back until
    // the client acknowledged the one before, which a client's delayed acknowledgement puts off
    // by up to tens of milliseconds.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ++open_connections;
    asio::co_spawn(home, serve(std::move(socket)), [this](std::exception_ptr) {
      // A connection's failure ends that connection only.
      --open_connections;
    });
  }
}

asio::awaitable<void> ProxyServer::State::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(BODY_LIMIT);
    stream.expires_after(HEADER_DEADLINE);
    auto [header_error, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    boost::system::error_code read_error = header_error;
    if (!read_error && parser.get()[http::field::expect] == "100-continue") {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(go_on), tuple_awaitable);
      read_error = error;
    }
    if (!read_error) {
      stream.expires_after(BODY_DEADLINE);
      auto [body_error, body_bytes] =
          co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      read_error = body_error;
    }
    // A declared length over the limit shows while the header is read, a chunked body's
    // while the body is.
    if (read_error == http::error::body_limit) {
      Response refusal = error_response(http::status::payload_too_large, "Request body too large");
      refusal.keep_alive(false);
      stream.expires_after(CLIENT_WRITE_DEADLINE);
      co_await http::async_write(stream, refusal, tuple_awaitable);
      break;
    }
    if (read_error)
      break;  // closed, timed out or not HTTP: nothing to answer

    const Request request = parser.release();
    const CrossOrigin cross_origin = classify_cross_origin(request);
    ClientConnection client(stream, buffer, request, cross_origin);
    bool failed = false;
    try {
      co_await dispatch(client, request, cross_origin);
    } catch (const std::exception& failure) {
      failed = true;
      std::cerr << "[Tallyrun] request failed: " << failure.what() << '\n';
    }
    if (failed) {
      if (client.answered())
        break;  // an answer has begun: cut it off
      Response answer =
          error_response(http::status::internal_server_error, "Internal Server Error");
      answer.keep_alive(false);
      stream.expires_after(CLIENT_WRITE_DEADLINE);
      co_await http::async_write(stream, answer, tuple_awaitable);
      break;
    }
    if (!client.keep_alive())
      break;
  }
  stream.expires_after(std::chrono::seconds(5));
  boost::system::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> ProxyServer::State::dispatch(ClientConnection& client, const Request& request,
                                                   const CrossOrigin& cross_origin) {
  if (auto refusal = frame_refusal(request, cross_origin)) {
    co_await client.send(std::move(*refusal));
    co_return;
  }
  const RouteMatch match = router.match(request.method(), decoded_path(request.target()));
  if (match.outcome == RouteMatch::Outcome::not_found) {
    co_await client.send(error_response(http::status::not_found, "Not Found"));
    co_return;
  }
  if (match.outcome == RouteMatch::Outcome::method_not_allowed) {
    Response refusal = error_response(http::status::method_not_allowed, "Method Not Allowed");
    refusal.set(http::field::allow, match.allow);
    co_await client.send(std::move(refusal));
    co_return;
  }
  if (const auto* management = std::get_if<ManagementHandler>(&match.route->handler)) {
    if (!tallyrun_authorized(request)) {
      co_await client.send(error_response(http::status::unauthorized, "Invalid key."));
      co_return;
    }
    auto operation = [&] { return (*management)(request, match.params); };
    Response response = co_await on_store(workers.get_executor(), std::move(operation));
    co_await client.send(std::move(response));
    co_return;
  }
  ProxiedCall call{request, match.params, client, workers.get_executor()};
  co_await std::get<ProxiedHandler>(match.route->handler)(call);
}

ProxyServer::ProxyServer(const ServerSettings& settings, const Router& router)
    : state_(std::make_unique<State>(settings, router)) {}

ProxyServer::~ProxyServer() {
  stop();
  state_->workers.join();
}

std::uint16_t ProxyServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

void ProxyServer::run() {
  std::exception_ptr failure;
  asio::co_spawn(*state_->loops.front(), state_->accept_loop(),
                 [&failure](std::exception_ptr error) { failure = error; });
  // The other loops have nothing to do between connections: a guard keeps each one waiting for
  // its next until the front loop ends (by stop(), or by a failure of the accept loop).
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < state_->loops.size(); ++i) {
    others.emplace_back([loop = state_->loops[i].get()] {
      auto busy = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  state_->loops.front()->run();
  for (auto& loop : state_->loops)
    loop->stop();
  for (auto& thread : others)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
}

void ProxyServer::stop() {
  for (auto& loop : state_->loops)
    loop->stop();
}

}  // namespace tallyrun::proxy_server
