#include "proxy/embeddings_route.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/metering.h"
#include "proxy/openai_forwarding.h"
#include "proxy/openai_usage.h"
#include "proxy/upstream_client.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

std::string text_of(const json::object& record, std::string_view name) {
  const json::value* value = record.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string no_embeddings_detail(std::string_view provider) {
  return "The '" + std::string(provider) +
         "' provider has no embeddings API. Point your embedding model at an OpenAI or Gemini "
         "agent, or straight at the provider — Tallyrun will still cap the chat calls.";
}

struct EmbeddingsCall {
  std::string agent_id;
  std::string model;
  std::string provider;
  UpstreamRequest request;
};

// Runs the checks in their order: the call to forward, or the refusal to answer. Blocks on the
// store.
std::variant<EmbeddingsCall, Response> checked_call(const ProxiedCall& call) {
  if (!tallyrun_authorized(call.request))
    return error_response(http::status::unauthorized, invalid_key_detail());
  const std::string& agent_id = call.params.agent_id;
  const std::optional<json::object> agent = storage::get_agent(agent_id);
  if (!agent)
    return error_response(http::status::not_found, "Agent not found");
  const std::string provider = text_of(*agent, "provider");
  const std::optional<std::string> url = sibling_url(*agent, "embeddings");
  if (!url)
    return error_response(http::status::bad_request, no_embeddings_detail(provider));
  auto read = read_metered_body(call.request);
  if (auto* refusal = std::get_if<Response>(&read))
    return std::move(*refusal);
  MeteredBody& body = std::get<MeteredBody>(read);
  if (std::optional<Response> refusal = enforce_caps(*agent, agent_id, body.model))
    return std::move(*refusal);
  const std::optional<std::string> key = provider_key(*agent);
  if (!key)
    return error_response(http::status::conflict, KEY_REENTRY_DETAIL);

  UpstreamRequest request;
  request.method = "POST";
  request.url = with_query(*url, call.request);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *key}};
  request.body = storage::write_style(body.body);
  return EmbeddingsCall{agent_id, std::move(body.model), provider, std::move(request)};
}

}  // namespace

asio::awaitable<void> proxy_embeddings(ProxiedCall& call) {
  auto check = [&call] { return checked_call(call); };
  auto checked = co_await on_store(call.store, std::move(check));
  if (auto* refusal = std::get_if<Response>(&checked)) {
    co_await call.client.send(std::move(*refusal));
    co_return;
  }
  EmbeddingsCall& embeddings = std::get<EmbeddingsCall>(checked);
  const PlainMeter meter = [&embeddings](const json::value& reply) {
    std::int64_t input_tokens = 0;
    if (reply.is_object()) {
      const json::value* usage = reply.get_object().if_contains("usage");
      if (usage != nullptr && usage->is_object())
        input_tokens = embedding_input_tokens(usage->get_object());
    }
    finalize_request(embeddings.agent_id, embeddings.model, embeddings.provider, input_tokens, 0, 0,
                     0, std::nullopt, std::nullopt);
  };
  co_await forward_plain(call, embeddings.model, std::move(embeddings.request), meter);
}

}  // namespace tallyrun::proxy_server
