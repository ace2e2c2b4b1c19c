#include "proxy/route_index.h"

#include <string>
#include <string_view>

#include "proxy/chat_route.h"
#include "proxy/embeddings_route.h"
#include "proxy/management_routes.h"
#include "proxy/messages_route.h"
#include "proxy/passthrough_routes.h"
#include "proxy/responses_route.h"

namespace tallyrun::proxy_server {
namespace {

// Adapts a handler that takes no path parameter.
ManagementHandler without_params(Response (*handler)(const Request&)) {
  return [handler](const Request& request, const RouteParams&) { return handler(request); };
}

ManagementHandler with_agent_id(Response (*handler)(const Request&, std::string_view)) {
  return [handler](const Request& request, const RouteParams& params) {
    return handler(request, params.agent_id);
  };
}

// Adapts a proxied handler that reads the start-time settings.
ProxiedHandler with_settings(boost::asio::awaitable<void> (*handler)(ProxiedCall&,
                                                                     const RouteSettings&),
                             const RouteSettings& settings) {
  return [handler, &settings](ProxiedCall& call) { return handler(call, settings); };
}

}  // namespace

Router route_index(const RouteSettings& settings) {
  Router router;
  using http::verb;
  router.add({verb::get, "/agents", without_params(management::list_agents)});
  router.add({verb::post, "/agents", without_params(management::create_agent)});
  router.add({verb::get, "/agents/{agent_id}", with_agent_id(management::get_agent)});
  router.add({verb::put, "/agents/{agent_id}", with_agent_id(management::update_agent)});
  router.add({verb::delete_, "/agents/{agent_id}", with_agent_id(management::delete_agent)});
  router.add({verb::get, "/logs", without_params(management::get_logs)});
  router.add({verb::get, "/agents/{agent_id}/logs", with_agent_id(management::get_agent_logs)});
  router.add({verb::get, "/dashboard", without_params(management::dashboard)});
  // Each proxied route also answers under the other prefix clients build from a base URL: the
  // OpenAI-style ones without "/v1", the Anthropic ones without it too (base URL .../proxy/{id}).
  for (const std::string_view prefix : {"/proxy/{agent_id}/v1", "/proxy/{agent_id}"}) {
    const std::string base(prefix);
    router.add({verb::post, base + "/messages", with_settings(proxy_messages, settings)});
    router.add({verb::post, base + "/chat/completions", with_settings(proxy_chat, settings)});
    router.add({verb::post, base + "/completions", with_settings(proxy_completions, settings)});
    router.add({verb::post, base + "/embeddings", with_settings(proxy_embeddings, settings)});
    router.add({verb::post, base + "/responses", with_settings(proxy_responses, settings)});
    router.add({verb::get, base + "/responses/{resource_id}",
                with_settings(proxy_stored_response, settings)});
    router.add({verb::delete_, base + "/responses/{resource_id}",
                with_settings(proxy_stored_response, settings)});
    router.add({verb::post, base + "/responses/{resource_id}/cancel",
                with_settings(proxy_stored_response, settings)});
    router.add({verb::get, base + "/models", with_settings(proxy_models, settings)});
    router.add({verb::get, base + "/models/{model}", with_settings(proxy_model, settings)});
    router.add(
        {verb::post, base + "/messages/count_tokens", with_settings(proxy_count_tokens, settings)});
  }
  return router;
}

}  // namespace tallyrun::proxy_server
