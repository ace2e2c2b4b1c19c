#include "dashboard/dashboard_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "dashboard/agent_actions.h"
#include "dashboard/api_views.h"
#include "dashboard/login_start.h"
#include "dashboard/spend_analysis.h"
#include "dashboard/team_routes.h"
#include "pricing/pricing.h"
#include "proxy/management_routes.h"
#include "proxy/provider_table.h"
#include "store/custom_pricing.h"
#include "store/run_layout.h"
#include "store/storage.h"
#include "store/store_backend.h"
#include "version/version.h"

namespace tallyrun::dashboard {

namespace json = boost::json;
namespace http = proxy_server::http;
using proxy_server::error_response;
using proxy_server::json_response;
using proxy_server::Request;
using proxy_server::Response;
using proxy_server::RouteParams;
using proxy_server::ValidationProblem;

namespace {

// Store failures become 500 in the error form; every other failure passes to the server.
template <class Handler>
proxy_server::ManagementHandler guarded(Handler handler) {
  return [handler](const Request& request, const RouteParams& params) -> Response {
    try {
      return handler(request, params);
    } catch (const storage::StoreError& failure) {
      return error_response(http::status::internal_server_error,
                            "Store failure: " + failure.describe());
    }
  };
}

// The body as a JSON object, or none with the one problem the whole body has.
std::optional<json::object> object_body(std::string_view text,
                                        std::vector<ValidationProblem>& problems) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error) {
    problems.push_back({{"body"}, "JSON decode error", "json_invalid"});
    return std::nullopt;
  }
  if (!value.is_object()) {
    problems.push_back({{"body"},
                        "Input should be a valid dictionary or object to extract fields from",
                        "dict_type"});
    return std::nullopt;
  }
  return std::move(value.get_object());
}

struct CapBody {
  double limit_usd = 0.0;
  std::string period = "monthly";
};

std::optional<CapBody> parse_cap_body(std::string_view text,
                                      std::vector<ValidationProblem>& problems) {
  const std::optional<json::object> object = object_body(text, problems);
  if (!object)
    return std::nullopt;
  CapBody body;
  const json::value* limit = object->if_contains("limit_usd");
  if (limit == nullptr || limit->is_null()) {
    problems.push_back({{"body", "limit_usd"}, "Field required", "missing"});
  } else if (!limit->is_number()) {
    problems.push_back({{"body", "limit_usd"}, "Input should be a valid number", "float_type"});
  } else {
    body.limit_usd = limit->to_number<double>();
    if (!std::isfinite(body.limit_usd)) {
      problems.push_back(
          {{"body", "limit_usd"}, "Input should be a finite number", "finite_number"});
    } else if (body.limit_usd <= 0) {
      problems.push_back({{"body", "limit_usd"}, "Input should be greater than 0", "greater_than"});
    }
  }
  if (const json::value* period = object->if_contains("period");
      period != nullptr && !period->is_null()) {
    const bool known =
        period->is_string() && std::find(storage::PERIODS.begin(), storage::PERIODS.end(),
                                         period->get_string()) != storage::PERIODS.end();
    if (known) {
      body.period = period->get_string();
    } else {
      problems.push_back({{"body", "period"},
                          "Input should be 'total', 'daily', 'weekly' or 'monthly'",
                          "literal_error"});
    }
  }
  if (!problems.empty())
    return std::nullopt;
  return body;
}

Response set_status(std::string_view agent_id, std::string_view status) {
  const std::optional<json::object> agent =
      storage::update_agent(agent_id, json::object{{"status", status}});
  if (!agent)
    return error_response(http::status::not_found, "Agent not found");
  return json_response(http::status::ok, agent_view(*agent));
}

Response overview(std::optional<std::uint16_t> proxy_port) {
  const std::vector<json::object> agents = storage::list_agents();
  const json::object settings = storage::get_settings();
  return json_response(http::status::ok, overview_view(agents, settings, proxy_port));
}

Response providers(const Request&, const RouteParams&) {
  json::array ids;
  for (std::string_view id : proxy_server::valid_provider_ids())
    ids.emplace_back(id);
  return json_response(http::status::ok, ids);
}

Response list_agents(const Request&, const RouteParams&) {
  json::array views;
  for (const json::object& agent : storage::list_agents())
    views.emplace_back(agent_view(agent));
  return json_response(http::status::ok, views);
}

Response get_account_cap(const Request&, const RouteParams&) {
  return json_response(http::status::ok, account_cap_view(storage::get_settings()));
}

Response set_account_cap(const Request& request, const RouteParams&) {
  std::vector<ValidationProblem> problems;
  const std::optional<CapBody> body = parse_cap_body(request.body(), problems);
  if (!body)
    return proxy_server::validation_error(problems);
  return json_response(http::status::ok,
                       account_cap_view(storage::set_global_cap(body->limit_usd, body->period)));
}

Response clear_account_cap(const Request&, const RouteParams&) {
  const json::object current = storage::get_settings();
  const json::value* period = current.if_contains("global_period");
  const std::string kept =
      period != nullptr && period->is_string() ? std::string(period->get_string()) : "monthly";
  return json_response(http::status::ok,
                       account_cap_view(storage::set_global_cap(std::nullopt, kept)));
}

Response get_pricing(const Request&, const RouteParams&) {
  return json_response(http::status::ok, storage::get_custom_pricing());
}

Response save_pricing(const Request& request, const RouteParams&) {
  std::vector<ValidationProblem> problems;
  const std::optional<json::object> table = object_body(request.body(), problems);
  if (!table)
    return proxy_server::validation_error(problems);
  try {
    storage::save_custom_pricing(*table);
  } catch (const storage::StoreError& failure) {
    // The store checks every entry before it takes the lock; a refusal of the table itself
    // is the user's to fix, any other failure is the store's.
    const bool bad_entry = std::any_of(table->begin(), table->end(), [](const auto& member) {
      return !storage::custom_rate(member.value());
    });
    if (!bad_entry)
      throw;
    return error_response(http::status::bad_request, failure.what());
  }
  return json_response(http::status::ok, storage::get_custom_pricing());
}

Response pricing_models(const Request&, const RouteParams&) {
  json::array rows;
  for (const std::string& model :
       models_seen(storage::list_logs(std::nullopt, storage::MAX_LOGS))) {
    const pricing::GoverningKey governing = pricing::governing_key(model);
    json::object row;
    row["model"] = model;
    row["key"] = governing.key ? json::value(*governing.key) : json::value(nullptr);
    row["source"] = governing.source;
    row["fallback"] = governing.source == pricing::SOURCE_FALLBACK;
    rows.emplace_back(std::move(row));
  }
  return json_response(http::status::ok, rows);
}

Response logs(const Request& request, const RouteParams&) {
  std::string field;
  std::string error;
  const std::optional<LogFilter> filter =
      parse_log_filter(proxy_server::query_string(request.target()), field, error);
  if (!filter) {
    const char* type = field == "limit" ? "limit_range" : "value_error";
    return proxy_server::validation_error({{{"query", field}, error, type}});
  }
  std::optional<std::string_view> agent_id;
  if (filter->agent_id)
    agent_id = *filter->agent_id;
  // Read page by page from the store until the selection is done, so that an export reaches the
  // whole log a team database keeps and a view reads no more of it than it shows.
  LogSelection selection(*filter);
  storage::visit_logs(agent_id,
                      [&](const json::object& entry) { return selection.offer(entry); });
  return json_response(http::status::ok, std::move(selection).rows());
}

Instant now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Response analysis(const Request& request, const RouteParams&) {
  const std::string_view query_text = proxy_server::query_string(request.target());
  const Instant at = now();
  std::string field;
  std::string error;
  std::optional<AnalysisQuery> query;
  const storage::AnalysisRangeChoice choose =
      [&](const storage::LogExtent& extent) -> std::optional<storage::AnalysisRange> {
    query = parse_analysis_query(query_text, at, extent.oldest, field, error);
    if (!query)
      return std::nullopt;
    return query->range();
  };
  // A backend keeps more of the log than one read should carry, and groups it where it is.
  std::optional<storage::LogAnalysis> figures;
  if (const std::shared_ptr<storage::StoreBackend> backend = storage::selected_backend())
    figures = backend->analyse_log(choose);
  else
    figures = analyse_entries(storage::list_logs(std::nullopt, storage::MAX_LOGS), choose);
  if (!figures || !query)
    return proxy_server::validation_error({{{"query", field}, error, "value_error"}});
  return json_response(http::status::ok, analysis_view(*figures, storage::list_agents(), *query));
}

Response forecast(const Request&, const RouteParams&) {
  // Agents and settings are read brought up to date with their periods, so that a period that
  // turned over since the last call shows as the fresh period it is.
  const std::vector<json::object> agents = storage::list_agents();
  return json_response(http::status::ok, cap_forecast(agents, storage::get_settings(), now()));
}

Response reveal_local_key(const std::optional<std::string>& override_key) {
  // The override, when given, is the key the proxy accepts; it is never stored.
  const std::string key =
      override_key && !override_key->empty() ? *override_key : storage::ensure_local_api_key();
  return json_response(http::status::ok, json::object{{"local_api_key", key}});
}

Response version_info(const Request&, const RouteParams&) {
  return json_response(http::status::ok, json::object{{"version", version()}});
}

Response login_start_state() {
  return json_response(http::status::ok, json::object{{"enabled", login_start_enabled()}});
}

Response set_login_start_state(const Request& request, const RouteParams&) {
  std::vector<ValidationProblem> problems;
  const std::optional<json::object> body = object_body(request.body(), problems);
  if (!body)
    return proxy_server::validation_error(problems);
  const json::value* enabled = body->if_contains("enabled");
  if (enabled == nullptr)
    return proxy_server::validation_error({{{"body", "enabled"}, "Field required", "missing"}});
  if (!enabled->is_bool()) {
    return proxy_server::validation_error(
        {{{"body", "enabled"}, "Input should be a valid boolean", "bool_type"}});
  }
  try {
    // The program that starts at log-in is this one, as it is installed or built.
    set_login_start(enabled->get_bool(), storage::executable_path());
  } catch (const LoginStartError& failure) {
    return error_response(http::status::internal_server_error,
                          std::string("Start at log-in could not be changed: ") + failure.what());
  }
  return login_start_state();
}

}  // namespace

proxy_server::Router make_api_router(const ApiSettings& settings) {
  namespace management = proxy_server::management;
  using http::verb;
  proxy_server::Router router;
  const auto add = [&router](verb method, std::string pattern, auto handler) {
    router.add({method, std::move(pattern), guarded(std::move(handler))});
  };
  add(verb::get, "/api/overview",
      [port = settings.proxy_port](const Request&, const RouteParams&) { return overview(port); });
  add(verb::get, "/api/providers", providers);
  add(verb::get, "/api/changes", [](const Request&, const RouteParams&) {
    return json_response(http::status::ok, json::object{{"stamp", storage::config_version()}});
  });
  add(verb::get, "/api/agents", list_agents);
  add(verb::post, "/api/agents",
      [](const Request& request, const RouteParams&) { return management::create_agent(request); });
  add(verb::get, "/api/agents/{agent_id}", [](const Request& request, const RouteParams& params) {
    return management::get_agent(request, params.agent_id);
  });
  add(verb::put, "/api/agents/{agent_id}", [](const Request& request, const RouteParams& params) {
    return update_agent(request, params.agent_id);
  });
  add(verb::delete_, "/api/agents/{agent_id}",
      [](const Request& request, const RouteParams& params) {
        return management::delete_agent(request, params.agent_id);
      });
  add(verb::post, "/api/agents/{agent_id}/pause", [](const Request&, const RouteParams& params) {
    return set_status(params.agent_id, "paused");
  });
  add(verb::post, "/api/agents/{agent_id}/resume",
      [](const Request&, const RouteParams& params) { return resume_agent(params.agent_id); });
  add(verb::post, "/api/pause-all", [](const Request&, const RouteParams&) {
    return json_response(http::status::ok,
                         json::object{{"count", std::int64_t{storage::pause_all_agents()}}});
  });
  add(verb::post, "/api/resume-all", [](const Request&, const RouteParams&) {
    return json_response(http::status::ok,
                         json::object{{"count", std::int64_t{storage::resume_all_agents()}}});
  });
  add(verb::get, "/api/account-cap", get_account_cap);
  add(verb::put, "/api/account-cap", set_account_cap);
  add(verb::delete_, "/api/account-cap", clear_account_cap);
  add(verb::get, "/api/pricing", get_pricing);
  add(verb::put, "/api/pricing", save_pricing);
  add(verb::get, "/api/pricing/models", pricing_models);
  add(verb::get, "/api/logs", logs);
  add(verb::get, "/api/log-agents", [](const Request&, const RouteParams&) {
    return json_response(
        http::status::ok,
        log_agents(storage::list_logs(std::nullopt, storage::MAX_LOGS), storage::list_agents()));
  });
  add(verb::get, "/api/analysis", analysis);
  add(verb::get, "/api/forecast", forecast);
  add(verb::post, "/api/local-key/reveal",
      [key = settings.local_key_override](const Request&, const RouteParams&) {
        return reveal_local_key(key);
      });
  add(verb::get, "/api/version", version_info);
  add(verb::get, "/api/login-start",
      [](const Request&, const RouteParams&) { return login_start_state(); });
  add(verb::put, "/api/login-start", set_login_start_state);
  add_team_routes(router, settings.team);
  return router;
}

}  // namespace tallyrun::dashboard
