#pragma once
// The providers that Tallyrun knows by id, with their chat endpoints.

#include <array>
#include <string_view>
#include <vector>

namespace tallyrun::proxy_server {

// A provider's chat endpoint: https://{host}{path}.
struct ProviderEndpoint {
  std::string_view id;
  std::string_view host;
  std::string_view path;
};

// In the order shown to users (the list of valid ids follows it).
inline constexpr std::array<ProviderEndpoint, 5> PROVIDER_URLS = {{
    {"openai", "api.openai.com", "/v1/chat/completions"},
    {"anthropic", "api.anthropic.com", "/v1/messages"},
    {"gemini", "generativelanguage.googleapis.com", "/v1beta/openai/chat/completions"},
    {"groq", "api.groq.com", "/openai/v1/chat/completions"},
    {"openrouter", "openrouter.ai", "/api/v1/chat/completions"},
}};

// The provider without a table entry: its agents carry their own OpenAI-compatible base URL.
inline constexpr std::string_view CUSTOM_PROVIDER = "custom";

// Every id an agent may be created with: the table's ids in table order, then "custom".
std::vector<std::string_view> valid_provider_ids();

}  // namespace tallyrun::proxy_server
