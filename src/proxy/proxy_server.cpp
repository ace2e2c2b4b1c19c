#include "proxy/proxy_server.h"

#include <algorithm>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "proxy/client_connection.h"
#include "proxy/http_server.h"
#include "proxy/local_access_key.h"
#include "proxy/peer_verdict.h"
#include "proxy/router.h"
#include "proxy/store_calls.h"

namespace tallyrun::proxy_server {

namespace asio = boost::asio;

namespace {

// Answers that the frame gives itself, before or instead of a route.
std::optional<Response> frame_refusal(const Request& request, const CrossOrigin& cross_origin) {
  if (!is_trusted_host(request[http::field::host])) {
    return error_response(http::status::bad_request, "Invalid host header");
  }
  // A preflight asks for an approval that only the admitted origins get; no route answers one.
  if (cross_origin.verdict == CrossOrigin::Verdict::unadmitted_preflight) {
    return error_response(http::status::bad_request, "Disallowed CORS origin");
  }
  if (cross_origin.verdict == CrossOrigin::Verdict::preflight) {
    return preflight_response(request, cross_origin.origin);
  }
  return std::nullopt;
}

// Desktops often start programs with a soft limit of 1024 open files, too few for the connections
// the server admits. Windows has no such limit on sockets.
void make_room_for_descriptors(std::size_t wanted) {
#if !defined(_WIN32)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);  // when refused, accepting pauses when out of them
#else
  (void)wanted;
#endif
}

constexpr ClientLimits CLIENT_LIMITS{
    .body_limit = BODY_LIMIT,
    .header_deadline = HEADER_DEADLINE,
    .body_deadline = BODY_DEADLINE,
    .body_idle_deadline = BODY_IDLE_DEADLINE,
    .write_deadline = CLIENT_WRITE_DEADLINE,
};

HttpServerSettings server_settings(const ServerSettings& settings) {
  return {
      .address = settings.address,
      .port = settings.port,
      // One loop relaying many streams queues each line behind the others' work (and a call's
      // start and end cost it far more than a line); several loops keep that queue short.
      .loops = settings.loop_threads > 0
                   ? settings.loop_threads
                   : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8),
      // Store work waits on the store lock most of its time: the more threads, the more metering
      // steps can wait behind one save and join the next (see the store's grouped commit); but
      // each thread that allocates keeps an allocator arena of its own. 32 measured best under
      // both (bench/service_bench.sh).
      .worker_threads = 32,
      .max_connections = settings.max_connections,
      // A stream writes each event as it comes: Nagle's algorithm would hold an event back until
      // the client acknowledged the one before, which a client's delayed acknowledgement puts
      // off by up to tens of milliseconds.
      .no_delay = true,
      .out_of_descriptors_pause = std::chrono::milliseconds(50),
  };
}

}  // namespace

// The HTTP server and the dispatch of its requests: the frame's own refusals, then the route.
struct ProxyServer::State : HttpServer {
  State(const ServerSettings& settings, const Router& router)
      : HttpServer(server_settings(settings), serving(this)),
        router(router),
        peer_owner_check(settings.peer_owner_check) {
    make_room_for_descriptors(2 * settings.max_connections + 256);
  }

  // Static, as it runs before the state is built; its handler runs only once the server serves.
  static ServingSettings serving(State* state) {
    return {
        .limits = CLIENT_LIMITS,
        .answer_continue = true,
        .cross_origin = classify_cross_origin,
        .handler = [state](const Request& request,
                           ClientConnection& client) { return state->dispatch(client, request); },
    };
  }

  asio::awaitable<void> dispatch(ClientConnection& client, const Request& request);

  const Router& router;
  const bool peer_owner_check;
};

asio::awaitable<void> ProxyServer::State::dispatch(ClientConnection& client,
                                                   const Request& request) {
  if (auto refusal = frame_refusal(request, client.cross_origin())) {
    co_await client.send(std::move(*refusal));
    co_return;
  }
  const RouteMatch match = router.match(request.method(), decoded_path(request.target()));
  if (match.outcome == RouteMatch::Outcome::not_found) {
    Response refusal = error_response(http::status::not_found, "Not Found");
    co_await client.send(std::move(refusal));
    co_return;
  }
  if (match.outcome == RouteMatch::Outcome::method_not_allowed) {
    Response refusal = error_response(http::status::method_not_allowed, "Method Not Allowed");
    refusal.set(http::field::allow, match.allow);
    co_await client.send(std::move(refusal));
    co_return;
  }
  if (const auto* management = std::get_if<ManagementHandler>(&match.route->handler)) {
    // Another account's process is refused before the key is looked at, so that it cannot even
    // learn whether a key it holds is right.
    if (peer_owner_check && !co_await peer_is_owner(client, workers())) {
      Response refusal = peer_owner_refusal();
      co_await client.send(std::move(refusal));
      co_return;
    }
    if (!tallyrun_authorized(request)) {
      Response refusal = error_response(http::status::unauthorized, "Invalid key.");
      co_await client.send(std::move(refusal));
      co_return;
    }
    auto operation = [&] { return (*management)(request, match.params); };
    Response response = co_await on_store(workers(), std::move(operation));
    co_await client.send(std::move(response));
    co_return;
  }
  ProxiedCall call{request, match.params, client, workers()};
  co_await std::get<ProxiedHandler>(match.route->handler)(call);
}

ProxyServer::ProxyServer(const ServerSettings& settings, const Router& router)
    : state_(std::make_unique<State>(settings, router)) {}

ProxyServer::~ProxyServer() = default;

std::uint16_t ProxyServer::port() const {
  return state_->port();
}

void ProxyServer::run() {
  state_->run();
}

void ProxyServer::stop() {
  state_->stop();
}

}  // namespace tallyrun::proxy_server
