#pragma once
// The real proxy service on 127.0.0.1 at an ephemeral port, served by a thread of its own for the
// life of the object: for the tests that check what both servers do.

#include <cstdint>
#include <memory>
#include <thread>

#include "proxy/proxy_server.h"
#include "proxy/route_index.h"
#include "proxy/route_settings.h"
#include "proxy/router.h"

namespace tallyrun::testing {

class RunningProxy {
 public:
  explicit RunningProxy(bool peer_owner_check = true)
      : router_(proxy_server::route_index(routes_)) {
    proxy_server::ServerSettings settings;
    settings.port = 0;
    settings.peer_owner_check = peer_owner_check;
    server_ = std::make_unique<proxy_server::ProxyServer>(settings, router_);
    routes_.published_port = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningProxy() {
    server_->stop();
    thread_.join();
  }
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  std::uint16_t port() const { return server_->port(); }

 private:
  proxy_server::RouteSettings routes_;
  proxy_server::Router router_;
  std::unique_ptr<proxy_server::ProxyServer> server_;
  std::thread thread_;
};

}  // namespace tallyrun::testing
