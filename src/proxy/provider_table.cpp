#include "proxy/provider_table.h"

namespace tallyrun::proxy_server {

std::vector<std::string_view> valid_provider_ids() {
  std::vector<std::string_view> ids;
  ids.reserve(PROVIDER_URLS.size() + 1);
  for (const ProviderEndpoint& endpoint : PROVIDER_URLS)
    ids.push_back(endpoint.id);
  ids.push_back(CUSTOM_PROVIDER);
  return ids;
}

}  // namespace tallyrun::proxy_server
