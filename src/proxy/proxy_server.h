#pragma once
// The proxy service's HTTP server: listens on one loopback address, serves each connection as
// one coroutine on one of a few event loops (a thread each), and runs management routes, and the
// store operations of the proxied routes, on a worker pool, so no loop waits on the store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tallyrun::proxy_server {

class Router;

struct ServerSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8000;  // 0 picks a free port, for tests
  // Connections beyond this are closed as soon as they are accepted. Each open connection may
  // hold two descriptors (the client's and its upstream's); the server raises the process's
  // open-file limit for them as far as the hard limit allows.
  std::size_t max_connections = 2048;
  // Event loops, each run by a thread of its own; a connection is served by one of them from
  // start to end. 0: one for every two hardware threads, from 1 to 8.
  std::size_t loop_threads = 0;
  // Whether the management routes serve only connections from this process's user account
  // (peer_owner.h), refusing others with 403 before they are asked for the key. Off only in a
  // hosted run, whose clients come through the platform's forwarder under an account of its own.
  // The proxied routes are not concerned: the local access key guards them.
  bool peer_owner_check = true;
};

class ProxyServer {
 public:
  // Binds at once; throws boost::system::system_error when the address cannot be bound.
  // `router` must outlive the server.
  ProxyServer(const ServerSettings& settings, const Router& router);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  std::uint16_t port() const;

  // Serves until stop(), on the calling thread and loop_threads - 1 more that it starts and
  // joins; returns then. Rethrows a failure of the accept loop.
  void run();
  // Safe from any thread; open connections are cut off.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallyrun::proxy_server
