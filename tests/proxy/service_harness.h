#pragma once
// The real proxy service on 127.0.0.1 at an ephemeral port, served by a thread of its own for
// the life of the object, over a fresh configuration directory; and a plain blocking client.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "proxy/http_frame.h"
#include "proxy/proxy_server.h"
#include "proxy/route_settings.h"
#include "proxy/router.h"
#include "support/http_client.h"
#include "support/temp_config.h"

namespace tallyrun::testing {

inline constexpr const char* TEST_LOCAL_KEY = "trk_test-local-key";

struct ClientReply : HttpReply {
  boost::json::value json() const;  // throws when the body is not JSON
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ClientCall {
  ClientCall(std::string method, std::string target, HeaderPairs headers = {},
             std::string body = {})
      : method(std::move(method)),
        target(std::move(target)),
        headers(std::move(headers)),
        body(std::move(body)) {}

  std::string method;
  std::string target;
  HeaderPairs headers;  // Host defaults to 127.0.0.1:port
  std::string body;
};

// A client that reads a streamed answer as it arrives and may hang up in the middle. Each read
// gives up after 10 seconds without progress.
class StreamingClient {
 public:
  // Connects, sends `request` and reads the answer's header.
  StreamingClient(std::uint16_t port, const ClientCall& request);
  ~StreamingClient();
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  unsigned status() const;
  std::string header(std::string_view name) const;  // "" when absent
  // The body received so far, chunk framing removed.
  const std::string& body() const;
  // Reads until body() contains `text`; false when the answer ends, breaks or stalls first.
  bool read_until(std::string_view text);
  // Reads to the end of the answer; false when it breaks off or stalls instead of ending.
  bool read_to_end();
  // Closes the connection at once.
  void disconnect();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Redirections that send the endpoints of each of `providers` (ids) to `base_url`.
proxy_server::UpstreamOverrides redirected_to(const std::string& base_url,
                                              std::initializer_list<std::string_view> providers);

class ServiceTest : public TempConfigTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The settings the proxied routes were given, their published port the service's own. The
  // routes read them at every call: change them only while no call is in flight.
  proxy_server::RouteSettings& route_settings() { return route_settings_; }

  std::uint16_t port() const { return server_->port(); }
  // Sends one request on a fresh connection and reads the whole answer.
  ClientReply call(const ClientCall& request) const;
  // With the local access key in the x-api-key header.
  ClientReply call_with_key(ClientCall request) const;
  std::unique_ptr<StreamingClient> open_stream(const ClientCall& request) const {
    return std::make_unique<StreamingClient>(port(), request);
  }

 private:
  proxy_server::RouteSettings route_settings_;
  std::unique_ptr<proxy_server::Router> router_;
  std::unique_ptr<proxy_server::ProxyServer> server_;
  std::thread thread_;
};

}  // namespace tallyrun::testing
