#include "launcher/proxy_thread.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "proxy/local_access_key.h"
#include "proxy/proxy_server.h"
#include "proxy/route_index.h"
#include "proxy/route_settings.h"
#include "store/timestamps.h"

namespace tallyrun::launcher {
namespace {

void write_failure_log(const LaunchContext& context, const std::exception& failure) noexcept {
  try {
    std::ofstream log(log_dir(context) / "proxy_error.log", std::ios::trunc);
    log << "Tallyrun proxy thread failed at " << storage::utc_now_timestamp() << "\n"
        << boost::core::demangle(typeid(failure).name()) << ": " << failure.what() << "\n"
        << "while serving 127.0.0.1:" << context.proxy_port << "\n";
  } catch (...) {
    // Nowhere left to report to: the failure log is the last resort.
  }
}

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

}  // namespace

void run_proxy(const LaunchContext& context) {
  try {
    // Read once, here: the routes never look at the environment themselves.
    proxy_server::RouteSettings routes;
    routes.published_port = context.proxy_port;
    routes.upstream = proxy_server::UpstreamOverrides::load(environment_value);
    proxy_server::load_local_api_key(environment_value("TALLYRUN_LOCAL_API_KEY"));
    const proxy_server::Router router = proxy_server::route_index(routes);
    proxy_server::ServerSettings settings;
    settings.port = context.proxy_port;
    settings.peer_owner_check = !context.hosted;
    proxy_server::ProxyServer server(settings, router);
    server.run();
  } catch (const std::exception& failure) {
    write_failure_log(context, failure);
  } catch (...) {
    write_failure_log(context, std::runtime_error("unknown failure"));
  }
}

}  // namespace tallyrun::launcher
