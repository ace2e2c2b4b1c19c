#include "dashboard/dashboard_server.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "dashboard/dashboard_settings.h"

namespace tallyrun::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool trusted_host(std::string_view host) {
  const std::string_view name = host.substr(0, host.find(':'));
  return name == "localhost" || name == "127.0.0.1";
}

http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                         const std::string& page,
                                         const DashboardSettings& settings) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.keep_alive(request.keep_alive());
  if (settings.cors_protection && !trusted_host(request[http::field::host])) {
    response.result(http::status::bad_request);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Invalid host header";
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
  } else {
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    if (request.method() == http::verb::get)
      response.body() = page;
  }
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serve(tcp::socket socket, const std::string& page,
                            const DashboardSettings& settings) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    stream.expires_after(std::chrono::seconds(30));
    auto [error, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (error)
      break;
    const auto request = parser.release();
    auto response = answer(request, page, settings);
    auto [write_error, written] = co_await http::async_write(stream, response, tuple_awaitable);
    if (write_error || !response.keep_alive())
      break;
  }
  boost::system::error_code ignored;  // the peer may be gone already
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const std::string& page,
                                  const DashboardSettings& settings) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (error)
      continue;  // a failed accept concerns that client only
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), page, settings),
                   asio::detached);
  }
}

}  // namespace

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
    asio::io_context loop{1};
    tcp::acceptor acceptor(
        loop, tcp::endpoint(asio::ip::make_address(settings->address), settings->port));
    const std::string content = page.str();
    asio::co_spawn(loop, accept_loop(acceptor, content, *settings), asio::detached);
    loop.run();
  } catch (const std::exception& failure) {
    std::cerr << "[Tallyrun] dashboard: " << failure.what() << '\n';
  }
}

}  // namespace tallyrun::dashboard
