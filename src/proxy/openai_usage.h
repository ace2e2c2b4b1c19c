#pragma once
// Reading OpenAI-format documents for metering: the usage counts of chat and embeddings replies,
// the stop reason, a reported cost, and JSON truthiness as the request flags use it. Untrusted
// input: members of unexpected types read as absent, never as an error.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/token_usage.h"

namespace tallyrun::proxy_server {

// False for false, null, 0, 0.0, "", [] and {}; true for every other value.
bool json_truthy(const boost::json::value& value);

// A count taken as a whole number: an integer as it is, a finite double cut to its whole part,
// a negative number as 0; absent, null or any other type as 0.
std::int64_t whole_count(const boost::json::value* value);

// A cost a provider reported: a finite number (as a double), else nothing.
std::optional<double> cost_value(const boost::json::value* value);

// input: `prompt_tokens`, or `input_tokens` when that count is 0; output: `completion_tokens`, or
// `output_tokens` when that count is 0; the reported cost: `cost`, when it is a finite number. No
// cache counts.
TokenUsage chat_usage(const boost::json::object& usage);

// A Responses API `usage` object: `input_tokens`, of which `input_tokens_details.cached_tokens`
// were read from the cache, and `output_tokens`. The cached part is counted inside input_tokens
// here, while the price formula charges cache reads apart (at a tenth of the input rate): so the
// input is input_tokens less the cached tokens (never below 0) and the cache read the cached
// tokens (never above input_tokens). No cost.
TokenUsage responses_usage(const boost::json::object& usage);

// `prompt_tokens`, or `total_tokens` when that count is 0.
std::int64_t embedding_input_tokens(const boost::json::object& usage);

// The `finish_reason` of the first element of `choices` when `choices` is a non-empty array whose
// first element is an object holding a non-empty text there; else nothing.
std::optional<std::string> first_finish_reason(const boost::json::object& document);

}  // namespace tallyrun::proxy_server
