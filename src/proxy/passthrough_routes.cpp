#include "proxy/passthrough_routes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/reply_text.h"
#include "proxy/upstream_client.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

std::atomic<std::int64_t> time_limit_ms{PASSTHROUGH_TIME_LIMIT.count()};

// The provider's reply as the client's answer: its JSON with its status, passed on as the provider
// wrote it, else the start of its text under "error". No provider header goes back.
Response answer_from(UpstreamReply& reply) {
  if (storage::check_style(reply.body).status == storage::ReadStatus::ok)
    return json_text_response(static_cast<http::status>(reply.status), std::move(reply.body));
  return text_error_answer(reply);
}

std::optional<std::string_view> request_header(const Request& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end())
    return std::nullopt;
  return found->value();
}

std::string provider_of(const json::object& agent) {
  const json::value* provider = agent.if_contains("provider");
  return provider != nullptr && provider->is_string() ? std::string(provider->get_string())
                                                      : std::string();
}

// One upstream exchange under the passthrough limits, answered to the client. The upstream
// connection closes after the answer has gone out, so that the client does not wait on it.
asio::awaitable<void> forward(ProxiedCall& call, UpstreamRequest request) {
  const std::chrono::milliseconds limit{time_limit_ms.load()};
  UpstreamClient upstream(co_await asio::this_coro::executor, {limit, limit, limit});
  auto reply = co_await upstream.exchange(std::move(request));
  Response answer =
      reply ? answer_from(*reply)
            : error_response(http::status::bad_gateway, "Upstream error: " + reply.error().message);
  std::exception_ptr send_failure;
  try {
    co_await call.client.send(std::move(answer));
  } catch (...) {
    send_failure = std::current_exception();
  }
  co_await close_upstream(upstream);
  if (send_failure)
    std::rethrow_exception(send_failure);
}

// The checks both routes begin with: the local access key, then the agent. Answers the refusal
// and gives nothing when one fails.
asio::awaitable<std::optional<json::object>> authorized_agent(ProxiedCall& call) {
  if (!tallyrun_authorized(call.request)) {
    co_await call.client.send(error_response(http::status::unauthorized, "Invalid key."));
    co_return std::nullopt;
  }
  auto look_up = [&call] { return storage::get_agent(call.params.agent_id); };
  std::optional<json::object> agent = co_await on_store(call.store, std::move(look_up));
  if (!agent)
    co_await call.client.send(error_response(http::status::not_found, "Agent not found"));
  co_return agent;
}

}  // namespace

void set_passthrough_time_limit_for_testing(std::chrono::milliseconds limit) {
  time_limit_ms.store(limit.count());
}

asio::awaitable<void> proxy_models(ProxiedCall& call) {
  const std::optional<json::object> agent = co_await authorized_agent(call);
  if (!agent)
    co_return;
  const std::optional<std::string> url = sibling_url(*agent, "models");
  if (!url) {
    co_await call.client.send(error_response(
        http::status::bad_request,
        "The '" + provider_of(*agent) + "' provider has no OpenAI-style model list."));
    co_return;
  }
  const std::optional<std::string> key = provider_key(*agent);
  if (!key) {
    co_await call.client.send(error_response(http::status::conflict, KEY_REENTRY_DETAIL));
    co_return;
  }
  UpstreamRequest request{"GET", *url, {{"Authorization", "Bearer " + *key}}, {}};
  co_await forward(call, std::move(request));
}

asio::awaitable<void> proxy_count_tokens(ProxiedCall& call) {
  const std::optional<json::object> agent = co_await authorized_agent(call);
  if (!agent)
    co_return;
  const storage::ReadResult body = storage::read_style(call.request.body());
  if (body.status != storage::ReadStatus::ok) {
    co_await call.client.send(error_response(http::status::bad_request, "Invalid JSON body"));
    co_return;
  }
  const std::optional<std::string> key = provider_key(*agent);
  if (!key) {
    co_await call.client.send(error_response(http::status::conflict, KEY_REENTRY_DETAIL));
    co_return;
  }
  const auto version = request_header(call.request, "anthropic-version");
  HeaderList headers = {
      {"Content-Type", "application/json"},
      {"x-api-key", *key},
      {"anthropic-version",
       std::string(version && !version->empty() ? *version : ANTHROPIC_VERSION_DEFAULT)},
  };
  if (const auto beta = request_header(call.request, "anthropic-beta"); beta && !beta->empty())
    headers.emplace_back("anthropic-beta", std::string(*beta));
  UpstreamRequest request{"POST", with_query(ANTHROPIC_COUNT_TOKENS_URL(), call.request),
                          std::move(headers), storage::write_style(body.value)};
  co_await forward(call, std::move(request));
}

}  // namespace tallyrun::proxy_server
