#include "proxy/request_filters.h"

namespace tallyrun::proxy_server {

bool is_trusted_host(std::string_view host_header) {
  const std::string_view name = host_header.substr(0, host_header.find(':'));
  return name == "localhost" || name == "127.0.0.1";
}

bool is_admitted_origin(std::string_view origin) {
  return origin == "http://localhost:8501" || origin == "http://127.0.0.1:8501";
}

CrossOrigin classify_cross_origin(const Request& request) {
  const auto found = request.find(http::field::origin);
  if (found == request.end())
    return {};
  const std::string_view origin = found->value();
  const bool preflight = request.method() == http::verb::options &&
                         request.find(http::field::access_control_request_method) != request.end();
  if (!is_admitted_origin(origin)) {
    return {
        preflight ? CrossOrigin::Verdict::unadmitted_preflight : CrossOrigin::Verdict::unadmitted,
        origin};
  }
  return {preflight ? CrossOrigin::Verdict::preflight : CrossOrigin::Verdict::admitted, origin};
}

Response preflight_response(const Request& request, std::string_view origin) {
  Response response{http::status::ok, request.version()};
  mark_admitted(response, origin);
  response.set(http::field::access_control_allow_methods,
               "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  response.set(http::field::access_control_max_age, "600");
  if (const auto requested = request.find(http::field::access_control_request_headers);
      requested != request.end()) {
    response.set(http::field::access_control_allow_headers, requested->value());
  }
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "OK";
  response.prepare_payload();
  return response;
}

void mark_admitted(Response& response, std::string_view origin) {
  mark_admitted_fields(response.base(), origin);
}

}  // namespace tallyrun::proxy_server
