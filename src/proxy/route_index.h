#pragma once
// Every route of the proxy service, bound to its handler. Built once, before serving.

#include "proxy/router.h"

namespace tallyrun::proxy_server {

const Router& route_index();

}  // namespace tallyrun::proxy_server
