#pragma once
// The local access key: what clients present instead of a provider key. Generated at first
// start and kept sealed in the configuration file; TALLYRUN_LOCAL_API_KEY overrides it without
// being stored. Never logged, never answered, never sent upstream.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/http_frame.h"

namespace tallyrun::proxy_server {

// Where refusal details point a client to the key, in place of the key itself.
inline constexpr std::string_view KEY_PLACEHOLDER =
    "<your Tallyrun access key, shown in the dashboard under Connect>";

// Fixes LOCAL_API_KEY for this process: `override_key` when it is given and not empty (the
// launcher reads it from TALLYRUN_LOCAL_API_KEY; it is never stored), else the stored key (made
// and stored now when there is none). Called once before serving; throws StoreError when the
// store cannot provide a key, and the service then accepts no proxied call.
void load_local_api_key(const std::optional<std::string>& override_key);
// Fixes the key itself; an empty key accepts nothing.
void set_local_api_key(std::string key);

// True when `x_api_key` equals the key, or `authorization` equals "Bearer " and the key. Both
// compared whole, case-sensitively, in constant time.
bool tallyrun_authorized(std::optional<std::string_view> x_api_key,
                         std::optional<std::string_view> authorization);
bool tallyrun_authorized(const Request& request);
// The chat route's form: the Authorization header only.
bool bearer_authorized(const Request& request);

}  // namespace tallyrun::proxy_server
