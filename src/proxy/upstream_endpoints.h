#pragma once
// Upstream addresses: the parts of an http:// or https:// URL that the upstream client needs, and
// the TALLYRUN_UPSTREAM_* settings that send a provider's endpoints to another scheme, host and
// port (a local test server, a corporate gateway).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/upstream_types.h"

namespace tallyrun::proxy_server {

struct UpstreamUrl {
  bool tls = false;    // https
  std::string host;    // lower case; an IPv6 address without its brackets
  std::uint16_t port;  // the scheme's default when the URL names none
  std::string target;  // path and query, at least "/"; bytes outside visible ASCII %-encoded

  std::string_view scheme() const { return tls ? "https" : "http"; }
  // The Host header's value: host, bracketed when IPv6, and ":port" unless the default port.
  std::string authority() const;
  // "host:port" for messages.
  std::string endpoint() const;
  std::string to_string() const { return std::string(scheme()) + "://" + authority() + target; }
};

// Parses an absolute http:// or https:// URL (scheme case-insensitive). User information, an
// empty host, a bad port and control characters in the host are refused; a fragment is dropped.
UpstreamResult<UpstreamUrl> parse_upstream_url(std::string_view url);

// The redirections in force: read once at start, by the launcher, from the environment of the user
// who started the program (never from a request). An URL whose host is a provider's public API host
// gets the scheme, host and port of that provider's setting; its path and query stay.
class UpstreamOverrides {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  UpstreamOverrides() = default;

  // Reads every provider's override variable through `lookup`; unset or empty means no
  // redirection. A value that is not "http[s]://host[:port]" (a single trailing "/" allowed)
  // throws std::invalid_argument naming the variable and the value.
  static UpstreamOverrides load(const Lookup& lookup);

  // `url` redirected, or unchanged when no setting applies or it is not an http(s) URL.
  std::string apply(std::string_view url) const;
  bool empty() const noexcept { return redirects_.empty(); }

 private:
  struct Redirect {
    std::string_view host;
    UpstreamUrl to;
  };
  std::vector<Redirect> redirects_;
};

}  // namespace tallyrun::proxy_server
