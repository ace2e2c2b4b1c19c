#pragma once
// The Messages route: Anthropic Messages API calls (Claude Code's) forwarded to the Anthropic
// Messages endpoint with the agent's provider key, whatever the agent's provider, capped before
// they go out and metered under provider "anthropic" with four counts: input, output, cache-read
// and cache-write tokens.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "proxy/router.h"

namespace tallyrun::proxy_server {

// The token counts of one Messages call.
struct MessagesUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;

  friend bool operator==(const MessagesUsage&, const MessagesUsage&) = default;
};

// Merges an Anthropic usage object into `counts`. Each of input_tokens, output_tokens,
// cache_read_input_tokens and cache_creation_input_tokens that holds a positive number replaces
// its count (a fraction is cut to its whole part); a field that is absent, null, 0 or anything
// other than a positive number leaves its count as it was. A stream's opening event and its later
// usage event thus add up to the call's full usage although the later one omits or zeroes the
// input and cache fields.
void absorb_usage(MessagesUsage& counts, const boost::json::object& usage);

// POST /proxy/{agent_id}/v1/messages. Accepts the local access key in either header form. The
// body must be a JSON object whose "model", when present, is a text; it is forwarded unchanged in
// content, with only Content-Type, the provider key, anthropic-version (the client's, or the
// default when it sent none or an empty one) and anthropic-beta (only when the client sent a
// non-empty one). A body whose "stream" is true in the JSON sense (anything but false, null, 0,
// "", [] and {}) is relayed as an event stream and metered from its events however the relay
// ends; any other is answered whole and metered from its "usage".
boost::asio::awaitable<void> proxy_messages(ProxiedCall& call);

}  // namespace tallyrun::proxy_server
