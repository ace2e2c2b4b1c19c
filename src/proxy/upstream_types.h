#pragma once
// The values an upstream call is made of and gives back: the request, the reply or its head, the
// time limits, and the transport failure that may come instead. Plain data, so that the routes
// that build requests and read replies need none of the HTTP or TLS machinery behind the client.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tallyrun::proxy_server {

// Header name/value pairs in order; names keep the spelling they were given or received with.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct UpstreamRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// or https:// URL, query included
  HeaderList headers;  // sent as given, after Host unless given; framing headers are ignored
  std::string body;    // sent with a Content-Length whenever the method carries a body
};

// Time limits of one call. `connect` bounds name resolution, the TCP connect and the TLS handshake,
// each; `write` each wait to send more of the request; `read` each wait for more of the reply, so a
// stream may last as long as data keeps coming.
struct UpstreamTimeLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds write;
  std::chrono::milliseconds read;
};

struct UpstreamResponseHead {
  unsigned status = 0;
  HeaderList headers;  // in the order received
};

struct UpstreamReply {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
};

// The largest reply body a plain call accepts, and the longest event-stream line.
inline constexpr std::size_t UPSTREAM_BODY_LIMIT = 64 * 1024 * 1024;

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

}  // namespace tallyrun::proxy_server
