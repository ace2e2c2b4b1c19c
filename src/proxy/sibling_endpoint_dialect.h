#pragma once
// What the OpenAI-style metered routes whose endpoint sits beside the agent's chat endpoint
// ("embeddings", "responses") share: the refusal of an agent that has no such endpoint, before its
// body is read, and the request: the body as JSON with the provider key as a bearer token.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "proxy/metered_call.h"
#include "proxy/route_settings.h"

namespace tallyrun::proxy_server {

// The upstream request of an OpenAI-style call: POST `url` with Content-Type JSON and
// "Authorization: Bearer {provider_key}", and no other header.
UpstreamRequest bearer_json_request(std::string url, const std::string& provider_key,
                                    const boost::json::object& body);

class SiblingEndpointDialect : public MeteredDialect {
 public:
  // `settings` must outlive the dialect; `endpoint` names the sibling ("embeddings", ...).
  SiblingEndpointDialect(const RouteSettings& settings, std::string_view endpoint)
      : settings_(settings), endpoint_(endpoint) {}

  std::optional<Refusal> refuse_agent(const boost::json::object& agent,
                                      std::string_view agent_id) const override;
  std::variant<std::string, Refusal> endpoint(const boost::json::object& agent) const override;
  UpstreamRequest build_request(AdmittedCall call) override;

 protected:
  // The 400 detail for an agent whose provider (as stored) has no such endpoint.
  virtual std::string no_endpoint_detail(std::string_view provider) const = 0;

  const RouteSettings& settings_;

 private:
  std::string_view endpoint_;
};

}  // namespace tallyrun::proxy_server
