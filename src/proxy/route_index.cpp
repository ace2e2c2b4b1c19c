#include "proxy/route_index.h"

#include "proxy/chat_route.h"
#include "proxy/embeddings_route.h"
#include "proxy/management_routes.h"
#include "proxy/messages_route.h"
#include "proxy/passthrough_routes.h"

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

Router build_route_index() {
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
  router.add({verb::post, "/proxy/{agent_id}/v1/messages", ProxiedHandler(proxy_messages)});
  router.add({verb::post, "/proxy/{agent_id}/v1/chat/completions", ProxiedHandler(proxy_chat)});
  router.add({verb::post, "/proxy/{agent_id}/v1/embeddings", ProxiedHandler(proxy_embeddings)});
  router.add({verb::get, "/proxy/{agent_id}/v1/models", ProxiedHandler(proxy_models)});
  router.add({verb::post, "/proxy/{agent_id}/v1/messages/count_tokens",
              ProxiedHandler(proxy_count_tokens)});
  return router;
}

}  // namespace

const Router& route_index() {
  static const Router router = build_route_index();
  return router;
}

}  // namespace tallyrun::proxy_server
