#pragma once
// The Messages route: Anthropic Messages API calls (Claude Code's) forwarded to the Anthropic
// Messages endpoint with the agent's provider key, whatever the agent's provider, capped before
// they go out and metered under provider "anthropic" with four counts: input, output, cache-read
// and cache-write tokens.

#include <boost/asio/awaitable.hpp>

#include "proxy/route_settings.h"
#include "proxy/router.h"

namespace tallyrun::proxy_server {

// POST /proxy/{agent_id}/v1/messages. Accepts the local access key in either header form. The
// body must be a JSON object whose "model", when present, is a text; it is forwarded unchanged in
// content, with only Content-Type, the provider key, anthropic-version (the client's, or the
// default when it sent none or an empty one) and anthropic-beta (only when the client sent a
// non-empty one). A body whose "stream" is true in the JSON sense (anything but false, null, 0,
// "", [] and {}) is relayed as an event stream and metered from its events however the relay
// ends; any other is answered whole and metered from its "usage".
boost::asio::awaitable<void> proxy_messages(ProxiedCall& call, const RouteSettings& settings);

}  // namespace tallyrun::proxy_server
