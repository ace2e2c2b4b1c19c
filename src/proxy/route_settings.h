#pragma once
// What the proxied routes are told at start instead of finding out for themselves: read once by
// the launcher (from the chosen port and the environment of the user who started the program,
// never from a request) and fixed for the life of the service.

#include <chrono>
#include <cstdint>

#include "proxy/upstream_endpoints.h"
#include "proxy/upstream_types.h"

namespace tallyrun::proxy_server {

struct RouteSettings {
  // The port clients reach the service on, as the launcher chose and published it; the refusals
  // that tell a user how to connect name it.
  std::uint16_t published_port = 8000;
  // Where the providers' endpoints are sent instead of their public hosts.
  UpstreamOverrides upstream;
  // A plain metered call: each phase of the exchange.
  UpstreamTimeLimits plain_limits{std::chrono::seconds(120), std::chrono::seconds(120),
                                  std::chrono::seconds(120)};
  // A streamed metered call: the read limit bounds each wait for more of the stream, not the
  // whole stream.
  UpstreamTimeLimits stream_limits{std::chrono::seconds(10), std::chrono::seconds(10),
                                   std::chrono::seconds(120)};
  // A passthrough call (model list, token count): each phase of the exchange.
  UpstreamTimeLimits passthrough_limits{std::chrono::seconds(30), std::chrono::seconds(30),
                                        std::chrono::seconds(30)};
};

}  // namespace tallyrun::proxy_server
