#pragma once
// The Responses API routes: OpenAI-format response calls forwarded to the endpoint beside the
// agent's chat endpoint, capped and metered like chat calls. The calls on a stored response
// (retrieve, delete, cancel) cost nothing and are passthrough routes (passthrough_routes.h).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/route_settings.h"
#include "proxy/router.h"
#include "proxy/token_usage.h"

namespace tallyrun::proxy_server {

// What a streamed response has reported so far, read from its event lines.
class ResponsesStreamTracker {
 public:
  // One event line without its end. Only lines "data: {json object}" whose "type" is
  // "response.completed", "response.incomplete" or "response.failed" are read: their
  // `response.usage` object, when there is one, replaces the counts (responses_usage), and their
  // `response.status`, when a non-empty text, the stop reason. Everything else is ignored.
  void observe(std::string_view line);

  const TokenUsage& usage() const noexcept { return usage_; }
  const std::optional<std::string>& stop_reason() const noexcept { return stop_reason_; }

 private:
  TokenUsage usage_;
  std::optional<std::string> stop_reason_;
};

// POST /proxy/{agent_id}/v1/responses. Accepts the local access key only as "Bearer {key}" in
// Authorization; refuses agents without a "responses" sibling URL before the body is read. The
// body must be a JSON object whose "model", when present, is a text; it is forwarded unchanged in
// content. A plain reply is metered from its `usage` and its `status`; a streamed one
// ("stream": true) is relayed as it comes and metered from its final response event.
boost::asio::awaitable<void> proxy_responses(ProxiedCall& call, const RouteSettings& settings);

}  // namespace tallyrun::proxy_server
