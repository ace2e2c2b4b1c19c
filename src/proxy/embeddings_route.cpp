#include "proxy/embeddings_route.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/metered_call.h"
#include "proxy/openai_usage.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

class EmbeddingsDialect final : public MeteredDialect {
 public:
  explicit EmbeddingsDialect(const RouteSettings& settings) : settings_(settings) {}

  bool accepts_x_api_key() const override { return true; }

  std::optional<Refusal> refuse_agent(const json::object& agent, std::string_view) const override {
    if (sibling_url(agent, "embeddings", settings_.upstream))
      return std::nullopt;
    return Refusal{
        http::status::bad_request,
        "The '" + std::string(storage::text_or(agent, "provider", "")) +
            "' provider has no embeddings API. Point your embedding model at an OpenAI or Gemini "
            "agent, or straight at the provider — Tallyrun will still cap the chat calls.",
        RefusalCode::unsupported_by_provider};
  }
  bool wants_stream(const MeteredBody&) const override { return false; }

  std::variant<std::string, Refusal> endpoint(const json::object& agent) const override {
    return *sibling_url(agent, "embeddings", settings_.upstream);  // refuse_agent saw it
  }

  UpstreamRequest build_request(AdmittedCall call) override {
    return {
        "POST",
        std::move(call.url),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + call.provider_key}},
        storage::write_style(call.body)};
  }

  ReplyUsage plain_usage(const json::value& reply, std::string_view) const override {
    ReplyUsage usage;
    if (const json::object* document = reply.if_object()) {
      const json::value* counts = document->if_contains("usage");
      if (counts != nullptr && counts->is_object())
        usage.tokens.input_tokens = embedding_input_tokens(counts->get_object());
    }
    return usage;
  }

 private:
  const RouteSettings& settings_;
};

}  // namespace

asio::awaitable<void> proxy_embeddings(ProxiedCall& call, const RouteSettings& settings) {
  EmbeddingsDialect dialect(settings);
  co_await run_metered_call(call, settings, dialect);
}

}  // namespace tallyrun::proxy_server
