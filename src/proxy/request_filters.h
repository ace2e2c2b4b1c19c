#pragma once
// The two filters every request passes before any route sees it. Pure functions of the request.

#include <optional>
#include <string_view>

#include "proxy/http_frame.h"

namespace tallyrun::proxy_server {

// The Host header's name, port set aside, is exactly "localhost" or "127.0.0.1". Anything else,
// a missing header included, is refused: it is how a page on another site reaches a loopback
// service through a name that resolves to it.
bool is_trusted_host(std::string_view host_header);

// The two origins the dashboard page may call from: http://localhost:8501, http://127.0.0.1:8501.
bool is_admitted_origin(std::string_view origin);

// The cross-origin decision for one request. Only answers to the admitted origins carry CORS
// headers. A request from another origin ("null", an extension's, an editor webview's) is served
// like one without an Origin: every route needs the local key, which a page in a browser can
// send (in x-api-key or Authorization) only after a preflight, and such a preflight is refused;
// nor can the page read an answer that carries no CORS header.
struct CrossOrigin {
  enum class Verdict {
    same_origin,           // no Origin header: not a cross-origin request
    admitted,              // an admitted origin: serve it and mark the answer
    preflight,             // a preflight from an admitted origin: answer it here
    unadmitted,            // another origin: serve it, answers unmarked
    unadmitted_preflight,  // a preflight from another origin: refuse it before any route runs
  } verdict = Verdict::same_origin;
  std::string_view origin;
};
CrossOrigin classify_cross_origin(const Request& request);

// The answer to an admitted preflight: every method and every requested header allowed.
Response preflight_response(const Request& request, std::string_view origin);

// Marks an answer to an admitted origin.
void mark_admitted(Response& response, std::string_view origin);
template <class Fields>
void mark_admitted_fields(Fields& fields, std::string_view origin) {
  fields.set("Access-Control-Allow-Origin", origin);
  fields.set(http::field::vary, "Origin");
}

}  // namespace tallyrun::proxy_server
