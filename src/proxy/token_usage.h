#pragma once
// The usage of one metered call as its provider reported it: the one value that the routes'
// usage readers hand to the metering step.

#include <cstdint>
#include <optional>

namespace tallyrun::proxy_server {

struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  // The call's price as the provider reported it, in US dollars; only OpenRouter's is charged.
  std::optional<double> reported_cost = std::nullopt;
  // Counts guessed from the text of a call whose stream was cut before the provider reported
  // them; the call is logged with the pricing source "estimated".
  bool estimated = false;

  // No count of any kind and no reported cost: the provider said nothing of what it charged.
  bool reports_nothing() const noexcept {
    return input_tokens == 0 && output_tokens == 0 && cache_read_tokens == 0 &&
           cache_creation_tokens == 0 && !reported_cost;
  }

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

}  // namespace tallyrun::proxy_server
