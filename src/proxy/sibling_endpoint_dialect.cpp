#include "proxy/sibling_endpoint_dialect.h"

#include <utility>

#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"

namespace tallyrun::proxy_server {

UpstreamRequest bearer_json_request(std::string url, const std::string& provider_key,
                                    const boost::json::object& body) {
  return {"POST",
          std::move(url),
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + provider_key}},
          storage::write_style(body)};
}

std::optional<Refusal> SiblingEndpointDialect::refuse_agent(const boost::json::object& agent,
                                                            std::string_view) const {
  if (sibling_url(agent, endpoint_, settings_.upstream))
    return std::nullopt;
  return Refusal{http::status::bad_request,
                 no_endpoint_detail(storage::text_or(agent, "provider", "")),
                 RefusalCode::unsupported_by_provider};
}

std::variant<std::string, Refusal> SiblingEndpointDialect::endpoint(
    const boost::json::object& agent) const {
  return *sibling_url(agent, endpoint_, settings_.upstream);  // refuse_agent saw it
}

UpstreamRequest SiblingEndpointDialect::build_request(AdmittedCall call) {
  return bearer_json_request(std::move(call.url), call.provider_key, call.body);
}

}  // namespace tallyrun::proxy_server
