#include "proxy/embeddings_route.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/metered_call.h"
#include "proxy/openai_usage.h"
#include "proxy/sibling_endpoint_dialect.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

class EmbeddingsDialect final : public SiblingEndpointDialect {
 public:
  explicit EmbeddingsDialect(const RouteSettings& settings)
      : SiblingEndpointDialect(settings, "embeddings") {}

  bool accepts_x_api_key() const override { return true; }
  bool wants_stream(const MeteredBody&) const override { return false; }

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
  std::string no_endpoint_detail(std::string_view provider) const override {
    return "The '" + std::string(provider) +
           "' provider has no embeddings API. Point your embedding model at an OpenAI or Gemini "
           "agent, or straight at the provider — Tallyrun will still cap the chat calls.";
  }
};

}  // namespace

asio::awaitable<void> proxy_embeddings(ProxiedCall& call, const RouteSettings& settings) {
  EmbeddingsDialect dialect(settings);
  co_await run_metered_call(call, settings, dialect);
}

}  // namespace tallyrun::proxy_server
