#pragma once
// What every route of the proxy service shares: the request and response types, the error form
// and the framework's own answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

namespace tallyrun::proxy_server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The value of the request's first `name` header (case-insensitive), or nothing when it has none.
std::optional<std::string_view> request_header(const Request& request, std::string_view name);

// A JSON answer ("application/json") with the value written compactly, as standard JSON (a
// non-finite number as null).
Response json_response(http::status status, const boost::json::value& body);
// A JSON answer whose text is already written; the caller vouches that it is JSON.
Response json_text_response(http::status status, std::string text);

// The error form: {"detail": detail}.
Response error_response(http::status status, std::string_view detail);

// One problem found while validating a request body: where (e.g. {"body", "limit_usd"}), what,
// and a short machine name of the kind of problem ("missing", "float_type", ...).
struct ValidationProblem {
  std::vector<std::string> loc;
  std::string msg;
  std::string type;
};

// 422 with {"detail": [{"loc": [...], "msg": ..., "type": ...}, ...]}.
Response validation_error(const std::vector<ValidationProblem>& problems);

}  // namespace tallyrun::proxy_server
