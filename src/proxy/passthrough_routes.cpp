#include "proxy/passthrough_routes.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/refusal_form.h"
#include "proxy/reply_text.h"
#include "proxy/upstream_client.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The provider's reply as the client's answer: its JSON with its status, passed on as the provider
// wrote it, else the start of its text under "error". No provider header goes back.
Response answer_from(UpstreamReply& reply) {
  if (storage::check_style(reply.body).status == storage::ReadStatus::ok)
    return json_text_response(static_cast<http::status>(reply.status), std::move(reply.body));
  return text_error_answer(reply);
}

// Answers one of the route's own refusals in `family`'s error form.
asio::awaitable<void> refuse(ProxiedCall& call, ErrorFamily family, const Refusal& refusal) {
  co_await call.client.send(render_refusal(refusal, family));
}

// One upstream exchange under the passthrough limits, answered to the client. The upstream
// connection closes after the answer has gone out, so that the client does not wait on it.
asio::awaitable<void> forward(ProxiedCall& call, const RouteSettings& settings,
                              UpstreamRequest request, ErrorFamily family) {
  UpstreamClient upstream(co_await asio::this_coro::executor, settings.passthrough_limits);
  auto reply = co_await upstream.exchange(std::move(request));
  Response answer = reply ? answer_from(*reply)
                          : render_refusal(Refusal{http::status::bad_gateway,
                                                   "Upstream error: " + reply.error().message,
                                                   RefusalCode::upstream_unreachable},
                                           family);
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
asio::awaitable<std::optional<json::object>> authorized_agent(ProxiedCall& call,
                                                              ErrorFamily family) {
  if (!tallyrun_authorized(call.request)) {
    const Refusal refusal{http::status::unauthorized, "Invalid key.",
                          RefusalCode::invalid_local_key};
    co_await refuse(call, family, refusal);
    co_return std::nullopt;
  }
  auto look_up = [&call] { return storage::get_agent(call.params.agent_id); };
  std::optional<json::object> agent = co_await on_store(call.store, std::move(look_up));
  if (!agent) {
    const Refusal refusal{http::status::not_found, "Agent not found", RefusalCode::agent_not_found};
    co_await refuse(call, family, refusal);
  }
  co_return agent;
}

const Refusal& key_reentry_refusal() {
  static const Refusal refusal{http::status::conflict, std::string(KEY_REENTRY_DETAIL),
                               RefusalCode::provider_key_needs_reentry};
  return refusal;
}

// The model list (`model` empty) or one model's entry, for either kind of agent: an Anthropic
// agent's from Anthropic's own list with the client's query string (its pages), any other's from
// its sibling "models" URL without it.
asio::awaitable<void> forward_models(ProxiedCall& call, const RouteSettings& settings,
                                     const std::string& model) {
  constexpr ErrorFamily family = ErrorFamily::openai;
  const std::optional<json::object> agent = co_await authorized_agent(call, family);
  if (!agent)
    co_return;
  const std::string_view provider = storage::text_or(*agent, "provider", "");
  const bool anthropic = provider == "anthropic";
  std::optional<std::string> url = anthropic ? ANTHROPIC_MODELS_URL(settings.upstream)
                                             : sibling_url(*agent, "models", settings.upstream);
  if (!url) {
    const Refusal refusal{http::status::bad_request,
                          "The '" + std::string(provider) + "' provider has no model list.",
                          RefusalCode::unsupported_by_provider};
    co_await refuse(call, family, refusal);
    co_return;
  }
  std::optional<std::string> key = provider_key(*agent);
  if (!key) {
    co_await refuse(call, family, key_reentry_refusal());
    co_return;
  }
  if (!model.empty())
    url->append("/").append(path_segment(model));
  HeaderList headers;
  if (anthropic) {
    // A GET without a body: the Anthropic headers but Content-Type.
    headers = anthropic_headers(call.request, std::move(*key));
    std::erase_if(headers, [](const auto& header) { return header.first == "Content-Type"; });
    *url = with_query(*url, call.request);
  } else {
    headers.emplace_back("Authorization", "Bearer " + *key);
  }
  UpstreamRequest request{"GET", std::move(*url), std::move(headers), {}};
  co_await forward(call, settings, std::move(request), family);
}

}  // namespace

asio::awaitable<void> proxy_models(ProxiedCall& call, const RouteSettings& settings) {
  const std::string no_model;
  co_await forward_models(call, settings, no_model);
}

asio::awaitable<void> proxy_model(ProxiedCall& call, const RouteSettings& settings) {
  co_await forward_models(call, settings, call.params.resource_id);
}

asio::awaitable<void> proxy_count_tokens(ProxiedCall& call, const RouteSettings& settings) {
  constexpr ErrorFamily family = ErrorFamily::anthropic;
  const std::optional<json::object> agent = co_await authorized_agent(call, family);
  if (!agent)
    co_return;
  const storage::ReadResult body = storage::read_style(call.request.body());
  if (body.status != storage::ReadStatus::ok) {
    const Refusal refusal{http::status::bad_request, "Invalid JSON body",
                          RefusalCode::invalid_json_body};
    co_await refuse(call, family, refusal);
    co_return;
  }
  const std::optional<std::string> key = provider_key(*agent);
  if (!key) {
    co_await refuse(call, family, key_reentry_refusal());
    co_return;
  }
  UpstreamRequest request{
      "POST", with_query(ANTHROPIC_COUNT_TOKENS_URL(settings.upstream), call.request),
      anthropic_headers(call.request, std::move(*key)), storage::write_style(body.value)};
  co_await forward(call, settings, std::move(request), family);
}

asio::awaitable<void> proxy_stored_response(ProxiedCall& call, const RouteSettings& settings) {
  constexpr ErrorFamily family = ErrorFamily::openai;
  const std::optional<json::object> agent = co_await authorized_agent(call, family);
  if (!agent)
    co_return;
  const std::optional<std::string> url = sibling_url(*agent, "responses", settings.upstream);
  if (!url) {
    const Refusal refusal{http::status::bad_request,
                          "The '" + std::string(storage::text_or(*agent, "provider", "")) +
                              "' provider has no Responses API.",
                          RefusalCode::unsupported_by_provider};
    co_await refuse(call, family, refusal);
    co_return;
  }
  const std::optional<std::string> key = provider_key(*agent);
  if (!key) {
    co_await refuse(call, family, key_reentry_refusal());
    co_return;
  }
  const bool cancel = call.request.method() == http::verb::post;
  std::string target = *url + "/" + path_segment(call.params.resource_id);
  if (cancel)
    target += "/cancel";
  UpstreamRequest request{std::string(call.request.method_string()),
                          with_query(target, call.request),
                          {{"Authorization", "Bearer " + *key}},
                          {}};
  co_await forward(call, settings, std::move(request), family);
}

}  // namespace tallyrun::proxy_server
