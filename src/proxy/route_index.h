#pragma once
// Every route of the proxy service, bound to its handler. Built once, before serving.

#include "proxy/route_settings.h"
#include "proxy/router.h"

namespace tallyrun::proxy_server {

// The routes, the proxied ones bound to `settings`, which must outlive the router.
Router route_index(const RouteSettings& settings);

}  // namespace tallyrun::proxy_server
