#pragma once
// The masked form in which the management answers show a provider key.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tallyrun::proxy_server {

// "••••" for a key of 8 characters or fewer (the empty key included); otherwise its first 4
// characters, "…" and its last 4. Characters are Unicode code points of the UTF-8 text, so a
// multi-byte character is never cut.
std::string mask_key(std::string_view key);

// The same for a key as an agent record holds it: a missing member (nullptr), null or any
// value that is not text is masked as four bullets, so nothing of it is shown.
std::string mask_key(const boost::json::value* key);

// A copy of `agent` whose "api_key" member holds the masked key, in the member's own place; a
// record without the member gains it at the end. `agent` itself is not changed.
boost::json::object masked_agent(const boost::json::object& agent);

}  // namespace tallyrun::proxy_server
