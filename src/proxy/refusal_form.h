#pragma once
// Tallyrun's own refusals on the proxied routes, in the form the client's SDK reads. A refusal is
// built once (status, message, code) and rendered in the error form of the route's family:
//
//   every family:      {"detail": message}                       (what callers already read)
//   OpenAI-style:      + "error": {"message", "type", "code"}    (the openai SDK's err.message)
//   Anthropic-style:   + "type": "error", "error": {"type", "message"}
//
// The type follows the status (refusal_type); the code names the refusal. A refusal that no retry
// can cure (400, 401, 402, 403, 404, 409, 413, 422) carries "x-should-retry: false", so that SDKs
// that retry on their own stop at once; one that passes by itself carries "retry-after".
// Provider errors passed back and the framework's own answers are not refusals of this kind.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/http_frame.h"

namespace tallyrun::proxy_server {

// Which SDK's error shape a route's refusals take.
enum class ErrorFamily { openai, anthropic };

// The machine names of the refusals, as "code" in the OpenAI shape.
enum class RefusalCode {
  invalid_local_key,           // 401
  agent_not_found,             // 404
  wrong_route_for_agent,       // 400: an Anthropic agent on the chat route
  invalid_json_body,           // 400
  no_base_url,                 // 400
  unsupported_by_provider,     // 400: no embeddings API or model list
  provider_key_needs_reentry,  // 409
  spend_limit_reached,         // 402
  agent_paused,                // 403
  account_cap_reached,         // 402
  metering_unavailable,        // 503, retry-after
  upstream_unreachable,        // 502
};

std::string_view code_text(RefusalCode code);

struct Refusal {
  http::status status;
  std::string message;
  RefusalCode code;
  // Seconds after which the same call may pass ("retry-after"), for refusals that lift by
  // themselves.
  std::optional<unsigned> retry_after = std::nullopt;
};

// How long a client is told to wait while spend cannot be recorded: the next call probes the
// store again, so a few seconds is enough.
inline constexpr unsigned METERING_RETRY_AFTER_SECONDS = 5;

// The "type" of the error object for `status` in `family`.
std::string_view refusal_type(ErrorFamily family, http::status status);

// Whether a retry of the same call cannot help: the statuses that carry x-should-retry false.
bool never_cured_by_retry(http::status status);

// The answer to the client: JSON as above, with its headers.
Response render_refusal(const Refusal& refusal, ErrorFamily family);

}  // namespace tallyrun::proxy_server
