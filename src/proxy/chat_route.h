#pragma once
// The chat completions route, and the legacy text completions route beside it: OpenAI-format
// calls forwarded to the agent's chat URL (or its "completions" sibling) with its provider key,
// capped before they go out and metered from the reply's usage, or, for a streamed call, from
// the events while they are relayed.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/route_settings.h"
#include "proxy/router.h"
#include "proxy/token_usage.h"

namespace tallyrun::proxy_server {

// What a streamed chat answer has reported so far, read from its event lines.
class ChatStreamTracker {
 public:
  // One event line without its end. Only lines "data: {json object}" are read: a non-empty
  // `usage` object replaces both counts (zeros included) and its non-null `cost` the reported
  // cost; a first choice's non-empty `finish_reason` replaces the stop reason. Everything else,
  // "[DONE]" and payloads of other shapes included, is ignored.
  void observe(std::string_view line);

  const TokenUsage& usage() const noexcept { return usage_; }
  const std::optional<std::string>& stop_reason() const noexcept { return stop_reason_; }
  // Whether a usage object has come: the provider sends it last, with the call's counts.
  bool usage_seen() const noexcept { return usage_seen_; }
  // The characters of the first choice's generated text so far: its content and tool arguments.
  std::size_t text_chars() const noexcept { return text_chars_; }

 private:
  TokenUsage usage_;
  std::optional<std::string> stop_reason_;
  bool usage_seen_ = false;
  std::size_t text_chars_ = 0;
};

// Whether an event line is "data: " with a chunk that reports usage and nothing else: a JSON
// object whose "choices" is an empty array and whose "usage" is a non-empty object. The final
// chunk a provider sends for stream_options.include_usage is one.
bool is_usage_only_chunk(std::string_view line);

// POST /proxy/{agent_id}/v1/chat/completions. Accepts the local access key only as "Bearer {key}"
// in Authorization; refuses Anthropic agents (pointing their users at the Messages route on the
// published port). The body must be a JSON object whose "model", when present, is a text; on a
// streamed call "stream_options", and on an OpenRouter agent's call "usage", must be objects when
// present and not null. A streamed call asks the provider for usage (stream_options.include_usage)
// unless the client did, and takes that request back once when the provider refuses the amended
// call with a 400 or 422; the usage chunk it asked for is read and not relayed. OpenRouter calls
// also ask for the reported cost (usage.include).
boost::asio::awaitable<void> proxy_chat(ProxiedCall& call, const RouteSettings& settings);

// POST /proxy/{agent_id}/v1/completions, the legacy text completions API: as proxy_chat, to the
// agent's "completions" sibling URL; agents without one are refused before the body is read.
boost::asio::awaitable<void> proxy_completions(ProxiedCall& call, const RouteSettings& settings);

}  // namespace tallyrun::proxy_server
