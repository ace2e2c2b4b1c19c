#pragma once
// The passthrough routes: calls that cost nothing at the provider (the model list and entries,
// Anthropic's token count, a stored response's retrieval, deletion and cancellation) carried to the
// provider with the agent's provider key in place of the local access key. They check the key and
// the agent, and are never capped, logged or billed. Each call opens an upstream client of its own,
// under the settings' passthrough limits, and closes it once the reply is read.

#include <boost/asio/awaitable.hpp>

#include "proxy/route_settings.h"
#include "proxy/router.h"

namespace tallyrun::proxy_server {

// GET /proxy/{agent_id}/v1/models: for an Anthropic agent, Anthropic's model list with the
// client's query string and the Anthropic headers but Content-Type; for any other, the agent's
// sibling URL for "models", without the client's query string, with only
// "Authorization: Bearer {provider key}". 400 for an agent with neither (a custom agent without
// base URL).
boost::asio::awaitable<void> proxy_models(ProxiedCall& call, const RouteSettings& settings);

// GET /proxy/{agent_id}/v1/models/{model}: as the list, at the list's URL + "/" + the model id
// (RouteParams::resource_id) percent-encoded as one path segment.
boost::asio::awaitable<void> proxy_model(ProxiedCall& call, const RouteSettings& settings);

// POST /proxy/{agent_id}/v1/messages/count_tokens: the client's JSON body to the Anthropic
// token-count endpoint, with the client's query string, whatever the agent's provider.
boost::asio::awaitable<void> proxy_count_tokens(ProxiedCall& call, const RouteSettings& settings);

// GET and DELETE /proxy/{agent_id}/v1/responses/{resource_id}, and
// POST /proxy/{agent_id}/v1/responses/{resource_id}/cancel: the same method to the agent's
// "responses" sibling URL, then "/" and the response id (percent-encoded but for letters, digits
// and "-._~"), then "/cancel" for the POST, with the client's query string and only
// "Authorization: Bearer {provider key}".
boost::asio::awaitable<void> proxy_stored_response(ProxiedCall& call,
                                                   const RouteSettings& settings);

}  // namespace tallyrun::proxy_server
