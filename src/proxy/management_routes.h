#pragma once
// The management routes: agents listed, created, changed and deleted, the request log read, and
// the dashboard summary. Each handler is a plain synchronous function of the request, called by
// the service frame after its filters and the local access key check. Agent records are always
// answered masked; a provider key never appears whole in any answer. A storage::StoreError from
// the store passes out of the handler unchanged, for the frame to answer 500.

#include <string_view>

#include "proxy/http_frame.h"

namespace tallyrun::proxy_server::management {

// GET /agents: 200, the masked agent records in the store's order.
Response list_agents(const Request& request);

// POST /agents with an AgentCreate body: 201, the new agent's masked record. 422 for a body that
// breaks its rules; 400 for an unknown provider, or for a custom agent without a base URL.
Response create_agent(const Request& request);

// GET /agents/{agent_id}: 200, the masked record; 404 "Agent not found".
Response get_agent(const Request& request, std::string_view agent_id);

// PUT /agents/{agent_id} with an AgentUpdate body: 200, the masked record after the change
// (an empty change still saves). 422 comes before the look-up; then 404 "Agent not found".
Response update_agent(const Request& request, std::string_view agent_id);

// DELETE /agents/{agent_id}: 200 {"success": true}; 404 "Agent not found".
Response delete_agent(const Request& request, std::string_view agent_id);

// GET /logs: 200, the 200 newest log entries of all agents, newest first, as stored.
Response get_logs(const Request& request);

// GET /agents/{agent_id}/logs: 200, the 200 newest entries of that agent; [] for an id that
// names no agent.
Response get_agent_logs(const Request& request, std::string_view agent_id);

// GET /dashboard: 200, the summary of spend and traffic: total_spend_usd, total_limit_usd,
// active_agents, total_agents, requests_today (UTC date, among the 1000 newest entries),
// by_provider and recent_logs (the 10 newest entries).
Response dashboard(const Request& request);

}  // namespace tallyrun::proxy_server::management
