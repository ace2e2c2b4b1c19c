#include "launcher/proxy_thread.h"

#include <chrono>
#include <fstream>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "proxy/local_access_key.h"
#include "proxy/proxy_server.h"
#include "proxy/route_index.h"
#include "proxy/upstream_routing.h"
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

}  // namespace

void run_proxy(const LaunchContext& context) {
  try {
    proxy_server::load_upstream_overrides();
    proxy_server::load_local_api_key();
    proxy_server::ServerSettings settings;
    settings.port = context.proxy_port;
    proxy_server::ProxyServer server(settings, proxy_server::route_index());
    server.run();
  } catch (const std::exception& failure) {
    write_failure_log(context, failure);
  } catch (...) {
    write_failure_log(context, std::runtime_error("unknown failure"));
  }
}

}  // namespace tallyrun::launcher
