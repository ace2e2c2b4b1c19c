#pragma once
// What both of Tallyrun's HTTP servers are made of: a listening socket on one loopback address,
// one or more event loops (a thread each) that serve every accepted connection with
// serve_connection(), one of them from start to end, up to a cap on the connections open at
// once; and the worker pool that blocking work hops to and back from (on_store).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxy/http_serving.h"
#include "proxy/store_calls.h"

namespace tallyrun::proxy_server {

struct HttpServerSettings {
  std::string address{};
  std::uint16_t port = 0;  // 0 picks a free port
  // Event loops; the first also accepts, and connections are dealt to all of them in turn.
  std::size_t loops = 1;
  std::size_t worker_threads = 1;
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t max_connections = 0;
  // Sets TCP_NODELAY on each connection, for answers written piece by piece as they come.
  bool no_delay = false;
  // When accepting fails for want of descriptors or memory, the pending connection stays queued
  // and accepting again at once would only spin: wait this long first. Zero: retry at once.
  std::chrono::milliseconds out_of_descriptors_pause{0};
};

class HttpServer {
 public:
  // Binds at once; throws boost::system::system_error when the address cannot be bound.
  HttpServer(const HttpServerSettings& settings, ServingSettings serving);
  // Stops, then waits for the work on the pool: a connection's task, which that work may refer
  // to, ends only when its loop is destroyed after that.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  StoreExecutor workers() { return workers_.get_executor(); }

  // Serves until stop(), on the calling thread and loops - 1 more that it starts and joins;
  // returns then. Rethrows a failure of the accept loop.
  void run();
  // Safe from any thread; open connections are cut off.
  void stop();

 private:
  boost::asio::awaitable<void> accept_loop();

  const HttpServerSettings settings_;
  const ServingSettings serving_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;  // own the connections' frames
  boost::asio::thread_pool workers_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::size_t next_loop_ = 0;                     // touched only by the accept loop
  std::atomic<std::size_t> open_connections_{0};  // counted down on each connection's own loop
};

}  // namespace tallyrun::proxy_server
