#pragma once
// Upstream addresses: the parts of an http:// or https:// URL that the upstream client needs, and
// the TALLYRUN_UPSTREAM_* settings that send a provider's endpoints to another scheme, host and
// port (a local test server, a corporate gateway).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallyrun::proxy_server {

// A failure on the way to or from a provider, as a text fit for "Upstream error: {error}". It never
// holds request headers (they carry provider keys) nor a request target (it may carry a query).
struct UpstreamError {
  std::string message;
};

// Either a value or the UpstreamError that prevented it.
template <typename T>
class [[nodiscard]] UpstreamResult {
 public:
  UpstreamResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  UpstreamResult(UpstreamError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Preconditions: ok() for the value, !ok() for error(); std::bad_variant_access otherwise.
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const UpstreamError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, UpstreamError> state_;
};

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

struct ProviderHost {
  std::string_view provider;  // provider id
  std::string_view host;      // the public API host of its endpoints
  std::string_view variable;  // the environment variable that redirects them
};

inline constexpr std::array<ProviderHost, 5> PROVIDER_HOSTS = {{
    {"openai", "api.openai.com", "TALLYRUN_UPSTREAM_OPENAI"},
    {"anthropic", "api.anthropic.com", "TALLYRUN_UPSTREAM_ANTHROPIC"},
    {"gemini", "generativelanguage.googleapis.com", "TALLYRUN_UPSTREAM_GEMINI"},
    {"groq", "api.groq.com", "TALLYRUN_UPSTREAM_GROQ"},
    {"openrouter", "openrouter.ai", "TALLYRUN_UPSTREAM_OPENROUTER"},
}};

// The redirections in force, read once at start from the environment of the user who started the
// program. An URL whose host is a provider's public API host gets the scheme, host and port of
// that provider's setting; its path and query stay.
class UpstreamOverrides {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  UpstreamOverrides() = default;

  // Reads every provider's variable through `lookup`; unset or empty means no redirection. A value
  // that is not "http[s]://host[:port]" (a single trailing "/" allowed) throws
  // std::invalid_argument naming the variable and the value.
  static UpstreamOverrides load(const Lookup& lookup);
  static UpstreamOverrides from_environment();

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
