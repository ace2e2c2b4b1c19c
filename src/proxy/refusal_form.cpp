#include "proxy/refusal_form.h"

#include <string>

#include <boost/json/object.hpp>

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;

// OpenAI's own types where it has one for the case; "insufficient_quota" is what its clients
// already show as "out of budget".
std::string_view openai_type(http::status status) {
  switch (status) {
    case http::status::unauthorized:
      return "authentication_error";
    case http::status::payment_required:
      return "insufficient_quota";
    case http::status::forbidden:
      return "permission_error";
    case http::status::not_found:
      return "not_found_error";
    default:
      break;
  }
  return static_cast<unsigned>(status) >= 500 ? "server_error" : "invalid_request_error";
}

// The types the Anthropic API answers with, and its SDK knows, for each status.
std::string_view anthropic_type(http::status status) {
  switch (status) {
    case http::status::unauthorized:
      return "authentication_error";
    case http::status::payment_required:
      return "billing_error";
    case http::status::forbidden:
      return "permission_error";
    case http::status::not_found:
      return "not_found_error";
    case http::status::payload_too_large:
      return "request_too_large";
    case http::status::too_many_requests:
      return "rate_limit_error";
    default:
      break;
  }
  return static_cast<unsigned>(status) >= 500 ? "api_error" : "invalid_request_error";
}

}  // namespace

std::string_view code_text(RefusalCode code) {
  switch (code) {
    case RefusalCode::invalid_local_key:
      return "invalid_local_key";
    case RefusalCode::agent_not_found:
      return "agent_not_found";
    case RefusalCode::wrong_route_for_agent:
      return "wrong_route_for_agent";
    case RefusalCode::invalid_json_body:
      return "invalid_json_body";
    case RefusalCode::no_base_url:
      return "no_base_url";
    case RefusalCode::unsupported_by_provider:
      return "unsupported_by_provider";
    case RefusalCode::provider_key_needs_reentry:
      return "provider_key_needs_reentry";
    case RefusalCode::spend_limit_reached:
      return "spend_limit_reached";
    case RefusalCode::agent_paused:
      return "agent_paused";
    case RefusalCode::account_cap_reached:
      return "account_cap_reached";
    case RefusalCode::metering_unavailable:
      return "metering_unavailable";
    case RefusalCode::upstream_unreachable:
      return "upstream_unreachable";
  }
  return "refused";
}

std::string_view refusal_type(ErrorFamily family, http::status status) {
  return family == ErrorFamily::openai ? openai_type(status) : anthropic_type(status);
}

bool never_cured_by_retry(http::status status) {
  switch (status) {
    case http::status::bad_request:
    case http::status::unauthorized:
    case http::status::payment_required:
    case http::status::forbidden:
    case http::status::not_found:
    case http::status::conflict:
    case http::status::payload_too_large:
    case http::status::unprocessable_entity:
      return true;
    default:
      return false;
  }
}

Response render_refusal(const Refusal& refusal, ErrorFamily family) {
  const std::string_view type = refusal_type(family, refusal.status);
  json::object body{{"detail", refusal.message}};
  if (family == ErrorFamily::openai) {
    body["error"] = json::object{
        {"message", refusal.message}, {"type", type}, {"code", code_text(refusal.code)}};
  } else {
    body["type"] = "error";
    body["error"] = json::object{{"type", type}, {"message", refusal.message}};
  }
  Response answer = json_response(refusal.status, body);
  if (never_cured_by_retry(refusal.status))
    answer.set("x-should-retry", "false");
  if (refusal.retry_after)
    answer.set(http::field::retry_after, std::to_string(*refusal.retry_after));
  return answer;
}

}  // namespace tallyrun::proxy_server
