#include "proxy/http_frame.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "store/json_style.h"

namespace tallyrun::proxy_server {

Response json_text_response(http::status status, std::string text) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

std::optional<std::string_view> request_header(const Request& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end())
    return std::nullopt;
  return found->value();
}

Response json_response(http::status status, const boost::json::value& body) {
  // The store's writing style (doubles as 0.6 rather than 6E-1, ASCII only), but standard JSON:
  // a non-finite number found in the file is answered as null.
  return json_text_response(status, storage::write_style_for_http(body));
}

Response error_response(http::status status, std::string_view detail) {
  return json_response(status, boost::json::object{{"detail", detail}});
}

Response validation_error(const std::vector<ValidationProblem>& problems) {
  boost::json::array detail;
  for (const auto& problem : problems) {
    boost::json::array loc;
    for (const auto& part : problem.loc)
      loc.emplace_back(part);
    detail.emplace_back(
        boost::json::object{{"loc", std::move(loc)}, {"msg", problem.msg}, {"type", problem.type}});
  }
  return json_response(http::status::unprocessable_entity,
                       boost::json::object{{"detail", std::move(detail)}});
}

}  // namespace tallyrun::proxy_server
