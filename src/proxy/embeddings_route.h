#pragma once
// The embeddings route: OpenAI-format embeddings calls forwarded to the endpoint beside the
// agent's chat endpoint, capped like chat calls and billed on their input tokens alone.

#include <boost/asio/awaitable.hpp>

#include "proxy/route_settings.h"
#include "proxy/router.h"

namespace tallyrun::proxy_server {

// POST /proxy/{agent_id}/v1/embeddings. Accepts the local access key in either header form.
// Agents without an embeddings endpoint (Anthropic, a custom agent without base URL) are refused
// before the body is read. The body must be a JSON object whose "model", when present, is a
// text; it is forwarded unchanged in content as one plain call ("stream" has no effect).
boost::asio::awaitable<void> proxy_embeddings(ProxiedCall& call, const RouteSettings& settings);

}  // namespace tallyrun::proxy_server
