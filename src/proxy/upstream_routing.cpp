#include "proxy/upstream_routing.h"

#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "proxy/provider_table.h"
#include "proxy/router.h"
#include "proxy/upstream_client.h"
#include "proxy/upstream_endpoints.h"
#include "store/blanks.h"
#include "store/records.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::string_view CHAT_SUFFIX = "chat/completions";
constexpr std::string_view COUNT_TOKENS_PATH = "/v1/messages/count_tokens";
constexpr std::string_view MODELS_PATH = "/v1/models";

std::string https_url(std::string_view host, std::string_view path,
                      const UpstreamOverrides& overrides) {
  return overrides.apply("https://" + std::string(host) + std::string(path));
}

std::string_view anthropic_host() {
  return find_provider("anthropic")->host;
}

std::string_view trimmed_base_url(std::string_view base) {
  base = storage::trim_blanks(base);
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return base;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i])
      return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool is_relayed(std::string_view name) {
  return starts_with_ignoring_case(name, "anthropic-") ||
         starts_with_ignoring_case(name, "x-ratelimit") ||
         equals_ignoring_case(name, "retry-after") || equals_ignoring_case(name, "request-id") ||
         equals_ignoring_case(name, "x-request-id") || equals_ignoring_case(name, "x-should-retry");
}

}  // namespace

std::optional<std::string> provider_url(std::string_view provider,
                                        const UpstreamOverrides& overrides) {
  const ProviderEndpoint* endpoint = find_provider(provider);
  if (endpoint == nullptr)
    return std::nullopt;
  return https_url(endpoint->host, endpoint->chat_path, overrides);
}

std::string ANTHROPIC_MESSAGES_URL(const UpstreamOverrides& overrides) {
  return *provider_url("anthropic", overrides);
}

std::string ANTHROPIC_COUNT_TOKENS_URL(const UpstreamOverrides& overrides) {
  return https_url(anthropic_host(), COUNT_TOKENS_PATH, overrides);
}

std::string ANTHROPIC_MODELS_URL(const UpstreamOverrides& overrides) {
  return https_url(anthropic_host(), MODELS_PATH, overrides);
}

std::optional<std::string> chat_url(const json::object& agent, const UpstreamOverrides& overrides) {
  const std::string_view provider = storage::text_or(agent, "provider", "");
  if (provider != CUSTOM_PROVIDER)
    return provider_url(provider, overrides);
  const std::string_view base = trimmed_base_url(storage::text_or(agent, "base_url", ""));
  if (base.empty())
    return std::nullopt;
  if (base.ends_with("/chat/completions"))
    return std::string(base);
  return std::string(base) + "/chat/completions";
}

std::optional<std::string> sibling_url(const json::object& agent, std::string_view endpoint,
                                       const UpstreamOverrides& overrides) {
  std::optional<std::string> url = chat_url(agent, overrides);
  if (!url || url->find(CHAT_SUFFIX) == std::string::npos)
    return std::nullopt;
  std::string out;
  std::string_view rest = *url;
  for (std::size_t found; (found = rest.find(CHAT_SUFFIX)) != std::string_view::npos;) {
    out.append(rest.substr(0, found)).append(endpoint);
    rest.remove_prefix(found + CHAT_SUFFIX.size());
  }
  out.append(rest);
  return out;
}

std::string path_segment(std::string_view text) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0f];
    }
  }
  return out;
}

std::string with_query(std::string_view url, const Request& request) {
  const std::string_view query = query_string(request.target());
  std::string out(url);
  if (!query.empty())
    out.append("?").append(query);
  return out;
}

HeaderList anthropic_headers(const Request& client, std::string provider_key) {
  const auto version = request_header(client, "anthropic-version");
  HeaderList headers = {
      {"Content-Type", "application/json"},
      {"x-api-key", std::move(provider_key)},
      {"anthropic-version",
       std::string(version && !version->empty() ? *version : ANTHROPIC_VERSION_DEFAULT)},
  };
  if (const auto beta = request_header(client, "anthropic-beta"); beta && !beta->empty())
    headers.emplace_back("anthropic-beta", std::string(*beta));
  return headers;
}

HeaderList relay_headers(const HeaderList& upstream_headers) {
  HeaderList relayed;
  for (const auto& [name, value] : upstream_headers) {
    if (is_relayed(name))
      relayed.emplace_back(name, value);
  }
  return relayed;
}

std::optional<std::string> provider_key(const json::object& agent) {
  if (storage::api_key_needs_reentry(agent))
    return std::nullopt;
  return std::string(storage::text_or(agent, "api_key", ""));
}

asio::awaitable<void> close_upstream(UpstreamClient& upstream) {
  // A task cancelled already could not start awaiting close() with this setting on.
  const bool was_throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await upstream.close();
  } catch (const std::exception&) {
    // close() reports nothing by design; whatever else escapes it leaves a connection that the
    // client's destructor closes anyway, and the end step must go on.
  }
  co_await asio::this_coro::throw_if_cancelled(was_throwing);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "close_upstream");
  }
}

}  // namespace tallyrun::proxy_server
