#pragma once
// The dashboard server's protections, checked on every request before any route runs. Pure
// functions of the request and of the server's own port and token.
//
// - Trusted host: the Host header's name must be "localhost" or "127.0.0.1"; 400 otherwise. This
//   is what stops a page on another site from reaching the server through a name it re-points at
//   the loopback address.
// - No cross-origin requests: a request whose Origin header is anything but the page's own
//   origin (http://localhost:PORT or http://127.0.0.1:PORT, PORT the server's bound port) is
//   refused 403. No answer ever carries a CORS header, so a browser never lets another origin read
//   one.
// - Request forgery: GET / hands the page a random token twice: in the cookie named by
//   cookie_name() (SameSite=Strict, HttpOnly, Path=/) and in the page itself, as the content of
//   <meta name="tallyrun-token">, which the page's script reads. Every request that may change
//   state (any method but GET and HEAD) must carry that token both in the cookie and in the
//   "X-Tallyrun-Token" header; 403 otherwise. Another site can read neither the cookie nor the
//   page (no answer carries a CORS header) and cannot set the header, so it cannot forge such a
//   request; and no script, not even the page's own, can read the cookie.
//
// Who may ask at all, whatever the request, is settled before these by the owner of the client's
// socket (peer_verdict.h), which needs the connection rather than the request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/dashboard_settings.h"
#include "proxy/http_frame.h"

namespace tallyrun::dashboard {

using proxy_server::Request;
using proxy_server::Response;

inline constexpr std::string_view TOKEN_HEADER = "X-Tallyrun-Token";
// Where the page (src/dashboard/web/src/index.html) takes the token, before any other text that
// could hold the same letters.
inline constexpr std::string_view TOKEN_META_PLACEHOLDER =
    R"(<meta name="tallyrun-token" content="">)";

// 256 random bits as lower-case hex; throws std::runtime_error when the system's random number
// generator fails.
std::string make_page_token();

// Compares whole texts in time that depends on their lengths only, never on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or none.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

class RequestGuard {
 public:
  // `token` must not be empty and may hold only letters, digits, '-' and '_' (it is written
  // into HTML and a cookie as it is). Which protections apply follows `settings`: cors_protection
  // covers the host rule and the origin rule, xsrf_protection the token.
  RequestGuard(const DashboardSettings& settings, std::uint16_t port, std::string token);

  // The refusal for a request that breaks a protection in force, or none.
  std::optional<Response> refusal(const Request& request) const;

  // "tallyrun_token_PORT": named after the port, since browsers share cookies between all the
  // ports of one host, so that two dashboards (or another local app) never overwrite each
  // other's token.
  const std::string& cookie_name() const { return cookie_name_; }

  // Hands the token to the browser: the Set-Cookie header of the answer to GET /.
  void set_token_cookie(Response& response) const;
  // `page` with the token in it, for the page's script: the empty content of the first
  // TOKEN_META_PLACEHOLDER filled in, or, when the page has none, a whole such tag put in front.
  std::string token_page(std::string_view page) const;

 private:
  bool own_origin(std::string_view origin) const;
  bool carries_token(const Request& request) const;

  DashboardSettings settings_;
  std::uint16_t port_;
  std::string token_;
  std::string cookie_name_;
};

}  // namespace tallyrun::dashboard
