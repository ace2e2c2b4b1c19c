#pragma once
// The route index: method and path pattern to handler. A pattern segment "{agent_id}" matches
// one non-empty path segment and gives RouteParams::agent_id; any other "{...}" segment (such as
// "{model}") matches likewise and gives RouteParams::resource_id. Built once before serving;
// read-only afterwards.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/http_frame.h"
#include "proxy/store_calls.h"

namespace tallyrun::proxy_server {

class ClientConnection;

struct RouteParams {
  std::string agent_id;
  std::string resource_id;  // from the pattern's "{...}" segment other than "{agent_id}"
};

// A management route: a plain operation, run on a worker thread.
using ManagementHandler = std::function<Response(const Request&, const RouteParams&)>;

// A proxied route: a task on the proxy's event loop that answers through the connection and runs
// its store operations on `store` (on_store).
struct ProxiedCall {
  const Request& request;
  const RouteParams& params;
  ClientConnection& client;
  StoreExecutor store;
};
using ProxiedHandler = std::function<boost::asio::awaitable<void>(ProxiedCall&)>;

struct Route {
  http::verb method;
  std::string pattern;
  std::variant<ManagementHandler, ProxiedHandler> handler;
};

struct RouteMatch {
  enum class Outcome { found, not_found, method_not_allowed } outcome = Outcome::not_found;
  const Route* route = nullptr;
  RouteParams params;
  std::string allow;  // for method_not_allowed: the methods the path offers
};

class Router {
 public:
  void add(Route route);
  // `path` is the request target without its query string, percent-decoded.
  RouteMatch match(http::verb method, std::string_view path) const;

 private:
  struct IndexedRoute {
    Route route;
    std::vector<std::string> segments;  // of route.pattern, split once
  };
  std::vector<IndexedRoute> routes_;
};

// The request target's path, percent-decoded, and its query string (without "?").
std::string decoded_path(std::string_view target);
std::string_view query_string(std::string_view target);

}  // namespace tallyrun::proxy_server
