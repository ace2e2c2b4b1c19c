#include "proxy/http_server.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyrun::proxy_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t count) {
  std::vector<std::unique_ptr<asio::io_context>> loops(std::max<std::size_t>(count, 1));
  for (auto& loop : loops)
    loop = std::make_unique<asio::io_context>(1);  // each is run by one thread
  return loops;
}

}  // namespace

HttpServer::HttpServer(const HttpServerSettings& settings, ServingSettings serving)
    : settings_(settings),
      serving_(std::move(serving)),
      loops_(make_loops(settings.loops)),
      workers_(settings.worker_threads),
      acceptor_(*loops_.front()) {
  const tcp::endpoint endpoint(asio::ip::make_address(settings_.address), settings_.port);
  acceptor_.open(endpoint.protocol());
#if !defined(_WIN32)
  // Lets a restarted server bind while old connections linger in TIME_WAIT. On Windows the
  // option would let two servers share the port, so it stays off there.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

HttpServer::~HttpServer() {
  stop();
  workers_.join();
}

std::uint16_t HttpServer::port() const {
  return acceptor_.local_endpoint().port();
}

asio::awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    asio::io_context& home = *loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % loops_.size();
    auto [error, socket] = co_await acceptor_.async_accept(home, tuple_awaitable);
    if (error == asio::error::operation_aborted)
      co_return;
    if (settings_.out_of_descriptors_pause.count() > 0 && out_of_descriptors(error)) {
      asio::steady_timer pause(*loops_.front(), settings_.out_of_descriptors_pause);
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (error)
      continue;  // a connection that failed while being accepted concerns only itself
    if (open_connections_ >= settings_.max_connections) {
      boost::system::error_code ignored;  // the refused client sees the connection close
      socket.close(ignored);
      continue;
    }
    if (settings_.no_delay) {
      boost::system::error_code ignored;  // without it the connection is slower, not wrong
      socket.set_option(tcp::no_delay(true), ignored);
    }
    ++open_connections_;
    asio::co_spawn(home, serve_connection(std::move(socket), serving_), [this](std::exception_ptr) {
      // A connection's failure ends that connection only.
      --open_connections_;
    });
  }
}

void HttpServer::run() {
  std::exception_ptr failure;
  asio::co_spawn(*loops_.front(), accept_loop(),
                 [&failure](std::exception_ptr error) { failure = error; });
  // The other loops have nothing to do between connections: a guard keeps each one waiting for
  // its next until the front loop ends (by stop(), or by a failure of the accept loop).
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    others.emplace_back([loop = loops_[i].get()] {
      auto busy = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  loops_.front()->run();
  for (auto& loop : loops_)
    loop->stop();
  for (auto& thread : others)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
}

void HttpServer::stop() {
  for (auto& loop : loops_)
    loop->stop();
}

}  // namespace tallyrun::proxy_server
