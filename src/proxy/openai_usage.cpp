#include "proxy/openai_usage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;

constexpr auto COUNT_MAX = std::numeric_limits<std::int64_t>::max();

}  // namespace

bool json_truthy(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      // NaN is true, as in any language whose truthiness this follows.
      return value.get_double() != 0.0;
    case json::kind::string:
      return !value.get_string().empty();
    case json::kind::array:
      return !value.get_array().empty();
    case json::kind::object:
      return !value.get_object().empty();
  }
  return true;
}

std::int64_t whole_count(const json::value* value) {
  if (value == nullptr)
    return 0;
  if (value->is_int64())
    return value->get_int64() > 0 ? value->get_int64() : 0;
  if (value->is_uint64())
    return value->get_uint64() > static_cast<std::uint64_t>(COUNT_MAX)
               ? COUNT_MAX
               : static_cast<std::int64_t>(value->get_uint64());
  if (value->is_double()) {
    const double count = std::trunc(value->get_double());
    if (!std::isfinite(count) || count <= 0)
      return 0;
    // 2^63 is exact as a double; anything at or above it does not fit.
    return count >= 9223372036854775808.0 ? COUNT_MAX : static_cast<std::int64_t>(count);
  }
  return 0;
}

std::optional<double> cost_value(const json::value* value) {
  if (value == nullptr || !value->is_number())
    return std::nullopt;
  const double cost = value->to_number<double>();
  if (!std::isfinite(cost))
    return std::nullopt;
  return cost;
}

TokenUsage chat_usage(const json::object& usage) {
  TokenUsage counts;
  counts.input_tokens = whole_count(usage.if_contains("prompt_tokens"));
  if (counts.input_tokens == 0)
    counts.input_tokens = whole_count(usage.if_contains("input_tokens"));
  counts.output_tokens = whole_count(usage.if_contains("completion_tokens"));
  if (counts.output_tokens == 0)
    counts.output_tokens = whole_count(usage.if_contains("output_tokens"));
  counts.reported_cost = cost_value(usage.if_contains("cost"));
  return counts;
}

TokenUsage responses_usage(const json::object& usage) {
  TokenUsage counts;
  const std::int64_t input = whole_count(usage.if_contains("input_tokens"));
  std::int64_t cached = 0;
  if (const json::value* details = usage.if_contains("input_tokens_details");
      details != nullptr && details->is_object())
    cached = std::min(input, whole_count(details->get_object().if_contains("cached_tokens")));
  counts.input_tokens = input - cached;
  counts.cache_read_tokens = cached;
  counts.output_tokens = whole_count(usage.if_contains("output_tokens"));
  return counts;
}

std::int64_t embedding_input_tokens(const json::object& usage) {
  const std::int64_t prompt = whole_count(usage.if_contains("prompt_tokens"));
  return prompt != 0 ? prompt : whole_count(usage.if_contains("total_tokens"));
}

std::optional<std::string> first_finish_reason(const json::object& document) {
  const json::value* choices = document.if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty())
    return std::nullopt;
  const json::value& first = choices->get_array().front();
  if (!first.is_object())
    return std::nullopt;
  const json::value* reason = first.get_object().if_contains("finish_reason");
  if (reason == nullptr || !reason->is_string() || reason->get_string().empty())
    return std::nullopt;
  return std::string(reason->get_string());
}

}  // namespace tallyrun::proxy_server
