#include "proxy/anthropic_usage.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;

// A count as a whole number: a positive number, a fraction cut to its whole part; nothing for
// anything else, negative counts included (they would refund spend).
std::optional<std::int64_t> positive_count(const json::value* value) {
  if (value == nullptr)
    return std::nullopt;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  switch (value->kind()) {
    case json::kind::int64:
      if (value->get_int64() > 0)
        return value->get_int64();
      return std::nullopt;
    case json::kind::uint64:
      if (value->get_uint64() > static_cast<std::uint64_t>(max))
        return max;
      if (value->get_uint64() > 0)
        return static_cast<std::int64_t>(value->get_uint64());
      return std::nullopt;
    case json::kind::double_: {
      const double number = std::trunc(value->get_double());
      if (!(number >= 1.0))  // NaN too
        return std::nullopt;
      if (number >= 9223372036854775808.0)  // 2^63, past the largest count
        return max;
      return static_cast<std::int64_t>(number);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void absorb_usage(TokenUsage& counts, const json::object& usage) {
  const std::pair<std::string_view, std::int64_t TokenUsage::*> fields[] = {
      {"input_tokens", &TokenUsage::input_tokens},
      {"output_tokens", &TokenUsage::output_tokens},
      {"cache_read_input_tokens", &TokenUsage::cache_read_tokens},
      {"cache_creation_input_tokens", &TokenUsage::cache_creation_tokens},
  };
  for (const auto& [name, count] : fields) {
    if (const std::optional<std::int64_t> value = positive_count(usage.if_contains(name)))
      counts.*count = *value;
  }
}

}  // namespace tallyrun::proxy_server
