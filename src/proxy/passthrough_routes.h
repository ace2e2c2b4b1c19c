#pragma once
// The passthrough routes: calls that cost nothing at the provider (the OpenAI-style model list,
// Anthropic's token count) carried to the provider with the agent's provider key in place of the
// local access key. They check the key and the agent, and are never capped, logged or billed.
// Each call opens an upstream client of its own and closes it once the reply is read.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "proxy/router.h"

namespace tallyrun::proxy_server {

// The limit on each phase of a passthrough call's upstream exchange: connecting (name
// resolution, TCP, TLS), each wait to send, each wait for more of the reply.
inline constexpr std::chrono::milliseconds PASSTHROUGH_TIME_LIMIT{30'000};
// Replaces that limit for calls started afterwards; thread-safe.
void set_passthrough_time_limit_for_testing(std::chrono::milliseconds limit);

// GET /proxy/{agent_id}/v1/models: the agent's sibling URL for "models", without the client's
// query string, with only "Authorization: Bearer {provider key}".
boost::asio::awaitable<void> proxy_models(ProxiedCall& call);

// POST /proxy/{agent_id}/v1/messages/count_tokens: the client's JSON body to the Anthropic
// token-count endpoint, with the client's query string, whatever the agent's provider.
boost::asio::awaitable<void> proxy_count_tokens(ProxiedCall& call);

}  // namespace tallyrun::proxy_server
