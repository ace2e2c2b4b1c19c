#pragma once
// The providers that Tallyrun knows by id: their API hosts, chat endpoints and the settings that
// send their endpoints elsewhere.

#include <array>
#include <string_view>
#include <vector>

namespace tallyrun::proxy_server {

struct ProviderEndpoint {
  std::string_view id;
  std::string_view host;       // the public API host of all its endpoints
  std::string_view chat_path;  // the chat endpoint is https://{host}{chat_path}
  // The environment variable that redirects its endpoints (scheme, host and port) elsewhere.
  std::string_view override_variable;
};

// In the order shown to users (the list of valid ids follows it). The "anthropic" entry's chat
// endpoint is its Messages endpoint, not an OpenAI-style one.
inline constexpr std::array<ProviderEndpoint, 5> PROVIDER_URLS = {{
    {"openai", "api.openai.com", "/v1/chat/completions", "TALLYRUN_UPSTREAM_OPENAI"},
    {"anthropic", "api.anthropic.com", "/v1/messages", "TALLYRUN_UPSTREAM_ANTHROPIC"},
    {"gemini", "generativelanguage.googleapis.com", "/v1beta/openai/chat/completions",
     "TALLYRUN_UPSTREAM_GEMINI"},
    {"groq", "api.groq.com", "/openai/v1/chat/completions", "TALLYRUN_UPSTREAM_GROQ"},
    {"openrouter", "openrouter.ai", "/api/v1/chat/completions", "TALLYRUN_UPSTREAM_OPENROUTER"},
}};

// The provider without a table entry: its agents carry their own OpenAI-compatible base URL.
inline constexpr std::string_view CUSTOM_PROVIDER = "custom";

// The table entry of `id`, or nullptr ("custom" included).
const ProviderEndpoint* find_provider(std::string_view id);

// Every id an agent may be created with: the table's ids in table order, then "custom".
std::vector<std::string_view> valid_provider_ids();

}  // namespace tallyrun::proxy_server
