#include "proxy/provider_table.h"

namespace tallyrun::proxy_server {

const ProviderEndpoint* find_provider(std::string_view id) {
  for (const ProviderEndpoint& endpoint : PROVIDER_URLS) {
    if (endpoint.id == id)
      return &endpoint;
  }
  return nullptr;
}

std::vector<std::string_view> valid_provider_ids() {
  std::vector<std::string_view> ids;
  ids.reserve(PROVIDER_URLS.size() + 1);
  for (const ProviderEndpoint& endpoint : PROVIDER_URLS)
    ids.push_back(endpoint.id);
  ids.push_back(CUSTOM_PROVIDER);
  return ids;
}

}  // namespace tallyrun::proxy_server
