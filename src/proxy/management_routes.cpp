#include "proxy/management_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "proxy/agent_bodies.h"
#include "proxy/key_mask.h"
#include "proxy/provider_table.h"
#include "store/blanks.h"
#include "store/money.h"
#include "store/records.h"
#include "store/storage.h"

namespace tallyrun::proxy_server::management {

namespace json = boost::json;

namespace {

constexpr std::size_t LOG_PAGE = 200;
constexpr std::size_t SUMMARY_LOGS = 1000;
constexpr std::size_t RECENT_LOGS = 10;
constexpr std::string_view NOT_FOUND = "Agent not found";
constexpr std::string_view CUSTOM_BASE_URL_NEEDED =
    "A custom provider needs its base URL, e.g. https://api.together.xyz/v1";

// The double nearest to `amount` rounded to 6 decimal places, an exact tie going to the even
// digit; non-finite values unchanged.
double round6(double amount) {
  return storage::round_to_places(amount, 6);
}

bool is_known_provider(std::string_view provider) {
  for (std::string_view id : valid_provider_ids()) {
    if (id == provider)
      return true;
  }
  return false;
}

std::string unknown_provider_message(std::string_view provider) {
  std::string message = "Unknown provider '";
  message += provider;
  message += "'. Valid: [";
  bool first = true;
  for (std::string_view id : valid_provider_ids()) {
    if (!first)
      message += ", ";
    first = false;
    message += '\'';
    message += id;
    message += '\'';
  }
  message += ']';
  return message;
}

std::string utc_date(std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

json::array as_array(const std::vector<json::object>& records, std::size_t limit) {
  json::array array;
  array.reserve(std::min(limit, records.size()));
  for (std::size_t i = 0; i < records.size() && i < limit; ++i)
    array.emplace_back(records[i]);
  return array;
}

Response masked_answer(http::status status, const json::object& agent) {
  return json_response(status, masked_agent(agent));
}

}  // namespace

Response list_agents(const Request&) {
  json::array masked;
  for (const json::object& agent : storage::list_agents())
    masked.emplace_back(masked_agent(agent));
  return json_response(http::status::ok, masked);
}

Response create_agent(const Request& request) {
  const ParsedBody<AgentCreate> parsed = parse_agent_create(request.body());
  if (!parsed.body)
    return validation_error(parsed.problems);
  const AgentCreate& body = *parsed.body;
  if (!is_known_provider(body.provider))
    return error_response(http::status::bad_request, unknown_provider_message(body.provider));
  // Blank by the rule the store trims a base URL with, so no custom agent is kept without one.
  if (body.provider == CUSTOM_PROVIDER && (!body.base_url || storage::is_blank(*body.base_url)))
    return error_response(http::status::bad_request, CUSTOM_BASE_URL_NEEDED);

  std::optional<std::string_view> base_url;
  if (body.base_url)
    base_url = *body.base_url;
  const json::object agent = storage::create_agent(body.name, body.provider, body.api_key,
                                                   body.limit_usd, body.period, base_url);
  return masked_answer(http::status::created, agent);
}

Response get_agent(const Request&, std::string_view agent_id) {
  const std::optional<json::object> agent = storage::get_agent(agent_id);
  if (!agent)
    return error_response(http::status::not_found, NOT_FOUND);
  return masked_answer(http::status::ok, *agent);
}

Response update_agent(const Request& request, std::string_view agent_id) {
  const ParsedBody<AgentUpdate> parsed = parse_agent_update(request.body());
  if (!parsed.body)
    return validation_error(parsed.problems);
  const std::optional<json::object> agent = storage::update_agent(agent_id, parsed.body->updates());
  if (!agent)
    return error_response(http::status::not_found, NOT_FOUND);
  return masked_answer(http::status::ok, *agent);
}

Response delete_agent(const Request&, std::string_view agent_id) {
  if (!storage::delete_agent(agent_id))
    return error_response(http::status::not_found, NOT_FOUND);
  return json_response(http::status::ok, json::object{{"success", true}});
}

Response get_logs(const Request&) {
  return json_response(http::status::ok,
                       as_array(storage::list_logs(std::nullopt, LOG_PAGE), LOG_PAGE));
}

Response get_agent_logs(const Request&, std::string_view agent_id) {
  // The store reads an empty id as "every agent"; here it names no agent.
  if (agent_id.empty())
    return json_response(http::status::ok, json::array());
  return json_response(http::status::ok,
                       as_array(storage::list_logs(agent_id, LOG_PAGE), LOG_PAGE));
}

Response dashboard(const Request&) {
  const std::vector<json::object> agents = storage::list_agents();
  const std::vector<json::object> logs = storage::list_logs(std::nullopt, SUMMARY_LOGS);
  const std::string today = utc_date(std::chrono::system_clock::now());

  double total_spend = 0.0;
  double total_limit = 0.0;
  std::int64_t active = 0;
  json::object by_provider;
  for (const json::object& agent : agents) {
    // A member that is absent or not a number (a hand-edited file) adds nothing to a sum.
    const double spent = storage::amount_or(agent, "spent_usd", 0.0);
    total_spend += spent;
    total_limit += storage::amount_or(agent, "limit_usd", 0.0);
    if (storage::text_or(agent, "status", {}) == "active")
      ++active;

    // A record without a text provider (a hand-edited file) is still counted somewhere: under
    // "unknown" when the member is absent, null or of any other type than text.
    const json::value* provider_member = agent.if_contains("provider");
    const std::string_view provider = provider_member != nullptr && provider_member->is_string()
                                          ? std::string_view(provider_member->get_string())
                                          : std::string_view("unknown");
    json::value* entry = by_provider.if_contains(provider);
    if (entry == nullptr) {
      entry = &(by_provider[provider] =
                    json::object{{"spend_usd", 0.0}, {"agent_count", std::int64_t{0}}});
    }
    json::object& totals = entry->get_object();
    totals["spend_usd"] = round6(totals["spend_usd"].get_double() + spent);
    totals["agent_count"] = totals["agent_count"].get_int64() + 1;
  }

  std::int64_t requests_today = 0;
  for (const json::object& entry : logs) {
    if (storage::text_or(entry, "timestamp", {}).substr(0, today.size()) == today)
      ++requests_today;
  }

  json::object summary;
  summary["total_spend_usd"] = round6(total_spend);
  summary["total_limit_usd"] = round6(total_limit);
  summary["active_agents"] = active;
  summary["total_agents"] = static_cast<std::int64_t>(agents.size());
  summary["requests_today"] = requests_today;
  summary["by_provider"] = std::move(by_provider);
  summary["recent_logs"] = as_array(logs, RECENT_LOGS);
  return json_response(http::status::ok, summary);
}

}  // namespace tallyrun::proxy_server::management
