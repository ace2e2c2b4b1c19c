#pragma once
// Reading the Anthropic Messages format for metering: its usage objects, four counts each.
// Untrusted input: members of unexpected types leave their counts alone, never an error.

#include <boost/json/object.hpp>

#include "proxy/token_usage.h"

namespace tallyrun::proxy_server {

// Merges an Anthropic usage object into `counts`. Each of input_tokens, output_tokens,
// cache_read_input_tokens and cache_creation_input_tokens that holds a positive number replaces
// its count (a fraction is cut to its whole part); a field that is absent, null, 0 or anything
// other than a positive number leaves its count as it was. A stream's opening event and its later
// usage event thus add up to the call's full usage although the later one omits or zeroes the
// input and cache fields. The reported cost is left alone: Anthropic reports none.
void absorb_usage(TokenUsage& counts, const boost::json::object& usage);

}  // namespace tallyrun::proxy_server
