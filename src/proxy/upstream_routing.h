#pragma once
// Where a proxied call goes upstream and what comes back with it: the providers' endpoint URLs
// (after the redirections in force), an agent's chat and sibling URLs, the client's query string,
// the Anthropic request headers, the provider headers passed back to the client, the agent's
// provider key and the orderly end of an upstream call.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "proxy/http_frame.h"
#include "proxy/upstream_endpoints.h"
#include "proxy/upstream_types.h"

namespace tallyrun::proxy_server {

class UpstreamClient;

inline constexpr std::string_view ANTHROPIC_VERSION_DEFAULT = "2023-06-01";

// A provider's chat endpoint as a full URL, https on its public API host unless `overrides`
// redirect it; absent for an id that the endpoint table lacks ("custom" included).
std::optional<std::string> provider_url(std::string_view provider,
                                        const UpstreamOverrides& overrides);
std::string ANTHROPIC_MESSAGES_URL(const UpstreamOverrides& overrides);
std::string ANTHROPIC_COUNT_TOKENS_URL(const UpstreamOverrides& overrides);
std::string ANTHROPIC_MODELS_URL(const UpstreamOverrides& overrides);

// The agent's chat URL: for "custom" its trimmed base URL ending in "/chat/completions" (never
// redirected: the user chose that address), else its provider's endpoint. Absent for a custom
// agent without a base URL and for a provider id that is not in the table.
std::optional<std::string> chat_url(const boost::json::object& agent,
                                    const UpstreamOverrides& overrides);

// The chat URL with every "chat/completions" replaced by `endpoint` ("embeddings", "models");
// absent when there is no chat URL or it holds no "chat/completions".
std::optional<std::string> sibling_url(const boost::json::object& agent, std::string_view endpoint,
                                       const UpstreamOverrides& overrides);

// `text` percent-encoded as one URL path segment: every byte but A-Z, a-z, 0-9 and "-._~" as
// "%XX" (upper-case hex).
std::string path_segment(std::string_view text);

// `url`, then "?" and the request's query string when it has a non-empty one.
std::string with_query(std::string_view url, const Request& request);

// The headers of a call to the Anthropic API on behalf of `client`: Content-Type JSON, the
// provider key as x-api-key, the client's anthropic-version (the default when it sent none or an
// empty one) and its anthropic-beta only when it sent a non-empty one. No other client header.
HeaderList anthropic_headers(const Request& client, std::string provider_key);

// The upstream headers a client may see: names beginning "anthropic-" or "x-ratelimit"
// (ignoring case) and "retry-after", "request-id", "x-request-id", "x-should-retry" (the
// provider's word on whether its SDKs should retry), in the order received and
// under the names as received. A header received several times is passed on each time.
HeaderList relay_headers(const HeaderList& upstream_headers);

// Refusal detail for an agent whose provider key cannot be used here.
inline constexpr std::string_view KEY_REENTRY_DETAIL =
    "This agent's provider key was saved by another user account or computer and cannot be "
    "unlocked here. Enter the provider key again for this agent in the Tallyrun dashboard.";

// The agent's provider key to send upstream; absent when the stored key is sealed text that
// cannot be unsealed here (answer 409 with KEY_REENTRY_DETAIL instead of calling out).
std::optional<std::string> provider_key(const boost::json::object& agent);

// Ends an upstream call: closes its stream and connection even when the calling task is
// cancelled meanwhile (the client went away), then, if the task has been cancelled, raises
// boost::system::system_error(operation_aborted) so that it still ends cancelled. Fails in no
// other way. Asio refuses to start awaiting anything in a task cancelled already while its
// throw_if_cancelled setting is on, so an end step that may run after a cancellation turns the
// setting off before awaiting this; the setting is left as it was found. `upstream` must have no
// operation in progress.
boost::asio::awaitable<void> close_upstream(UpstreamClient& upstream);

}  // namespace tallyrun::proxy_server
