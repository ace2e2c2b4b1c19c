#include "dashboard/dashboard_server.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "dashboard/dashboard_api.h"
#include "dashboard/request_guard.h"
#include "proxy/router.h"

namespace tallyrun::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = proxy_server::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t BODY_LIMIT = 1024 * 1024;  // a pricing table is the largest body
constexpr std::size_t MAX_CONNECTIONS = 64;
constexpr auto HEADER_DEADLINE = std::chrono::seconds(10);
constexpr auto BODY_DEADLINE = std::chrono::seconds(30);
constexpr auto WRITE_DEADLINE = std::chrono::seconds(30);

// Headers on every answer: nothing is cached (answers may hold the local key), nothing is
// framed by another page, no type is guessed.
void harden(Response& response) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
}

}  // namespace

struct DashboardServer::State {
  State(const DashboardSettings& settings, std::string page_text)
      : page(std::move(page_text)), acceptor(loop) {
    const tcp::endpoint endpoint(asio::ip::make_address(settings.address), settings.port);
    acceptor.open(endpoint.protocol());
#if !defined(_WIN32)
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen();
    guard.emplace(settings, acceptor.local_endpoint().port(), make_page_token());
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<Response> answer(const Request& request);
  Response page_answer(const Request& request) const;

  const std::string page;
  const proxy_server::Router router = make_api_router();
  asio::io_context loop{1};
  asio::thread_pool workers{4};
  tcp::acceptor acceptor;
  std::optional<RequestGuard> guard;  // set once bound: it needs the actual port
  std::size_t open_connections = 0;   // touched only on the loop thread
};

asio::awaitable<void> DashboardServer::State::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (error == asio::error::operation_aborted)
      co_return;
    if (error)
      continue;  // a failed accept concerns that client only
    if (open_connections >= MAX_CONNECTIONS) {
      boost::system::error_code ignored;  // the refused client sees the connection close
      socket.close(ignored);
      continue;
    }
    ++open_connections;
    asio::co_spawn(loop, serve(std::move(socket)), [this](std::exception_ptr) {
      // A connection's failure ends that connection only.
      --open_connections;
    });
  }
}

Response DashboardServer::State::page_answer(const Request& request) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response refusal =
        proxy_server::error_response(http::status::method_not_allowed, "Method Not Allowed");
    refusal.set(http::field::allow, "GET, HEAD");
    return refusal;
  }
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  guard->set_token_cookie(response);
  if (request.method() == http::verb::get) {
    response.body() = page;
    response.prepare_payload();
  } else {
    response.content_length(page.size());
  }
  return response;
}

asio::awaitable<Response> DashboardServer::State::answer(const Request& request) {
  if (auto refusal = guard->refusal(request))
    co_return std::move(*refusal);
  const std::string path = proxy_server::decoded_path(request.target());
  if (path == "/")
    co_return page_answer(request);
  const proxy_server::RouteMatch match = router.match(request.method(), path);
  if (match.outcome == proxy_server::RouteMatch::Outcome::not_found)
    co_return proxy_server::error_response(http::status::not_found, "Not Found");
  if (match.outcome == proxy_server::RouteMatch::Outcome::method_not_allowed) {
    Response refusal =
        proxy_server::error_response(http::status::method_not_allowed, "Method Not Allowed");
    refusal.set(http::field::allow, match.allow);
    co_return refusal;
  }
  const auto& handler = std::get<proxy_server::ManagementHandler>(match.route->handler);
  // Store operations block: run the route on a worker, resume here on the loop.
  co_return co_await asio::co_spawn(
      workers, [&]() -> asio::awaitable<Response> { co_return handler(request, match.params); },
      asio::use_awaitable);
}

asio::awaitable<void> DashboardServer::State::serve(tcp::socket socket) {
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
    if (!read_error) {
      stream.expires_after(BODY_DEADLINE);
      auto [body_error, body_bytes] =
          co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      read_error = body_error;
    }
    Response response;
    if (read_error == http::error::body_limit) {
      response =
          proxy_server::error_response(http::status::payload_too_large, "Request body too large");
      response.keep_alive(false);
    } else if (read_error) {
      break;  // closed, timed out or not HTTP: nothing to answer
    } else {
      const Request request = parser.release();
      try {
        response = co_await answer(request);
      } catch (const std::exception& failure) {
        std::cerr << "[Tallyrun] dashboard request failed: " << failure.what() << '\n';
        response = proxy_server::error_response(http::status::internal_server_error,
                                                "Internal Server Error");
      }
      response.version(request.version());
      response.keep_alive(request.keep_alive());
    }
    harden(response);
    stream.expires_after(WRITE_DEADLINE);
    auto [write_error, written] = co_await http::async_write(stream, response, tuple_awaitable);
    if (write_error || !response.keep_alive())
      break;
  }
  boost::system::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

DashboardServer::DashboardServer(const DashboardSettings& settings, std::string page_text)
    : state_(std::make_unique<State>(settings, std::move(page_text))) {}

DashboardServer::~DashboardServer() {
  stop();
  state_->workers.join();
}

std::uint16_t DashboardServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

void DashboardServer::run() {
  std::exception_ptr failure;
  asio::co_spawn(state_->loop, state_->accept_loop(),
                 [&failure](std::exception_ptr error) { failure = error; });
  state_->loop.run();
  if (failure)
    std::rethrow_exception(failure);
}

void DashboardServer::stop() {
  state_->loop.stop();
}

void run_dashboard(const std::filesystem::path& script, const std::vector<std::string>& args) {
  std::string error;
  const auto settings = parse_dashboard_settings(args, error);
  if (!settings) {
    std::cerr << "[Tallyrun] dashboard: " << error << '\n';
    return;
  }
  std::ifstream in(script, std::ios::binary);
  std::ostringstream page;
  page << in.rdbuf();
  if (!in) {
    std::cerr << "[Tallyrun] dashboard: cannot read " << script.string() << '\n';
    return;
  }
  try {
    DashboardServer server(*settings, page.str());
    server.run();
  } catch (const std::exception& failure) {
    std::cerr << "[Tallyrun] dashboard: " << failure.what() << '\n';
  }
}

}  // namespace tallyrun::dashboard
