#pragma once
// The dashboard's JSON API over the store. Every route is a plain synchronous function of the
// request, run by the server after its protections (request_guard.h); each store call is one
// store transaction, so the page and the proxy never lose each other's changes.
//
// Answers are JSON. A refusal is {"detail": text}; a body that breaks its rules is 422
// {"detail": [{"loc": [...], "msg": ..., "type": ...}, ...]}; a store failure is 500
// {"detail": "Store failure: kind: message"} (store messages hold no key). No answer holds a
// provider key whole: agents always carry "api_key" masked. The local access key leaves only
// through POST /api/local-key/reveal, which as a POST needs the request token.
//
//   GET    /api/overview               {proxy_port, warn_ratio, agents, totals, account_cap}
//   GET    /api/providers              ["openai", ..., "custom"]
//   GET    /api/changes                {stamp}: a text that changes with every change of the
//                                      store, read without loading it; the page polls it
//   GET    /api/agents                 the agents
//   POST   /api/agents                 create {name, provider, api_key, limit_usd, period?,
//                                      base_url?}: 201 the agent; 400 unknown provider or a
//                                      custom agent without base_url
//   GET    /api/agents/{id}            the agent; 404 "Agent not found"
//   PUT    /api/agents/{id}            change {name?, status?, limit_usd?, period?, base_url?};
//                                      a cap raised above the spend of a "limit_reached" agent
//                                      makes it "active": the agent with "restarted"
//   DELETE /api/agents/{id}            {"success": true}
//   POST   /api/agents/{id}/pause      status "paused"; the agent
//   POST   /api/agents/{id}/resume     status "active"; the agent. 409 with the reason while
//                                      its spend is at or above its cap
//   POST   /api/pause-all              {"count": agents paused}
//   POST   /api/resume-all             {"count": agents resumed}
//   GET    /api/account-cap            {limit_usd|null, spent_usd, period, period_started_at,
//                                      blocked}
//   PUT    /api/account-cap            {limit_usd > 0, period? ("monthly")}: the cap
//   DELETE /api/account-cap            clears the cap, keeping its period: the cap
//   GET    /api/pricing                the custom pricing table {model: [input, output], ...}
//   PUT    /api/pricing                replaces the table; 400 with the store's message for a
//                                      bad entry
//   GET    /api/pricing/models         [{model, key|null, source, fallback}] for every model in
//                                      the log, in name order
//   GET    /api/logs?agent=&status=&model=&q=&from=&to=&limit=
//                                      entries newest first (limit 200 by default, at most
//                                      MAX_LOGS, or "all": every match, as Export CSV asks);
//                                      q searches model and reason, from and to are instants
//                                      (api_views.h); 422 for a bad limit or instant
//   GET    /api/log-agents             [{agent_id, name, deleted}]: the current agents, then
//                                      the deleted ones the log still names
//   GET    /api/analysis?from=&to=&bucket=
//                                      the log grouped by time, model and agent over a range
//                                      (spend_analysis.h); 422 for a bad range or bucket
//   GET    /api/forecast               each cap's reset and projected spend (spend_analysis.h)
//   POST   /api/local-key/reveal       {"local_api_key": key}
//   GET    /api/version                {"version": "MAJOR.MINOR.PATCH"}
//   GET    /api/login-start            {"enabled": bool}: whether this user's desktop session
//                                      starts Tallyrun at log-in (login_start.h)
//   PUT    /api/login-start            {enabled: bool}: registers this executable, or removes the
//                                      registration; the new state; 500 when it cannot be
//                                      changed
//   /api/team...                       the Team page (team_routes.h)
//
// Unknown paths under /api/ answer 404 "Not Found", a known path with another method 405
// "Method Not Allowed" with Allow.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dashboard/team_control.h"
#include "proxy/http_frame.h"
#include "proxy/router.h"

namespace tallyrun::dashboard {

// What the API is told at start instead of reading the environment at each request: the proxy's
// port as the launcher published it (PROXY_PORT), and the local access key that overrides the
// stored one (TALLYRUN_LOCAL_API_KEY; never stored).
struct ApiSettings {
  std::optional<std::uint16_t> proxy_port = std::nullopt;
  std::optional<std::string> local_key_override = std::nullopt;
  // The Team page's powers (team_routes.h); none where team mode is not available.
  std::shared_ptr<TeamControl> team = nullptr;
};

// The routes above, bound to a copy of `settings`; the router holds no other state.
proxy_server::Router make_api_router(const ApiSettings& settings);

}  // namespace tallyrun::dashboard
