#pragma once
// Prices one call: a model identifier and its token counts become a cost in US dollars, with
// the source of the rate. Rates are US dollars per 1000 tokens. A model's rate pair comes from
// the first source that knows it: the user's custom pricing table, DEFAULTS, a fallback pair.
// A model that neither table knows as written, such as "openai/gpt-4o-mini", is looked up once
// more by the part after its last "/", again in the custom table first.
//
// Stateless and safe from any thread. Every operation that consults the custom table reads it
// afresh through storage::get_custom_pricing(); that read's failures (StoreError) reach the
// caller unchanged.

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace tallyrun::pricing {

struct RatePair {
  double input = 0.0;   // prompt tokens; scaled, cache tokens too
  double output = 0.0;  // completion tokens
  bool operator==(const RatePair&) const = default;
};

struct RateRow {
  std::string_view key;
  double input;
  double output;
  std::string_view source;  // the price page the rates were read from; empty if not recorded
  std::string_view read;    // the date it was read, YYYY-MM-DD; empty if not recorded
};

// The built-in estimates, compiled from rates.tsv beside this header, in that file's order. No
// two keys are family matches of one model at the same length, so the order decides nothing.
using DefaultsTable = std::span<const RateRow>;
extern const DefaultsTable DEFAULTS;

// Fallback pairs for models that no table knows; also from rates.tsv.
extern const RatePair DEFAULT_RATE;
extern const RatePair DEFAULT_EMBEDDING_RATE;

// Multipliers of the input rate for prompt-cache tokens.
inline constexpr double CACHE_READ_MULT = 0.1;
inline constexpr double CACHE_WRITE_MULT = 1.25;

// The largest cost a provider may report for one call, in US dollars; see accepted_reported_cost.
inline constexpr double MAX_REPORTED_COST_USD = 1000.0;

// A cost the provider reported, when it can be charged as the call's price: a finite number from
// 0 to MAX_REPORTED_COST_USD. Anything else counts as no reported cost, so the call is priced
// from its tokens instead: a negative, unbounded or non-finite amount would turn the cap off.
std::optional<double> accepted_reported_cost(std::optional<double> reported);

// Pricing sources.
inline constexpr std::string_view SOURCE_CUSTOM = "custom";
inline constexpr std::string_view SOURCE_DEFAULT = "default";
inline constexpr std::string_view SOURCE_FALLBACK = "fallback";

struct ResolvedRate {
  double input = 0.0;
  double output = 0.0;
  std::string source;  // SOURCE_CUSTOM, SOURCE_DEFAULT or SOURCE_FALLBACK
};

struct GoverningKey {
  std::optional<std::string> key;  // absent for a fallback
  std::string source;
};

// The governing key of `model` among `keys`: the model itself when it is one of them, else the
// longest key K for which the model begins with K followed by "-". Exact characters: no case
// folding, no trimming, no other separator. The result views an element of `keys`.
template <std::ranges::input_range Keys>
requires std::convertible_to<std::ranges::range_reference_t<Keys>, std::string_view>
    std::optional<std::string_view> lookup_key(std::string_view model, Keys&& keys) {
  std::optional<std::string_view> longest;
  for (std::string_view key : keys) {
    if (key == model)
      return key;
    if (model.size() > key.size() && model[key.size()] == '-' && model.starts_with(key) &&
        (!longest || key.size() > longest->size())) {
      longest = key;
    }
  }
  return longest;
}

// The same over a whole table. A custom entry that holds no usable rate pair (see
// storage::custom_rate) is passed over as if it were absent, so one bad row cannot stop billing.
// The result views a key of `table`.
std::optional<std::string_view> lookup_key(std::string_view model, const DefaultsTable& table);
std::optional<std::string_view> lookup_key(std::string_view model,
                                           const boost::json::object& table);

// The rate pair under the governing key, or none.
std::optional<RatePair> lookup(std::string_view model, const DefaultsTable& table);
std::optional<RatePair> lookup(std::string_view model, const boost::json::object& table);

// ASCII case is ignored; the model contains "embed" or begins with "voyage". An absent model is
// passed as empty text.
bool is_embedding(std::string_view model);

ResolvedRate resolve_rate(std::string_view model);
RatePair get_rate(std::string_view model);
std::string rate_source(std::string_view model);
GoverningKey governing_key(std::string_view model);

// Each count divided by 1000, times its rate, times its multiplier; the four terms summed in
// the order input, output, cache read, cache creation; then storage::round8.
double calc_cost_usd(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens,
                     std::int64_t cache_read_tokens = 0, std::int64_t cache_creation_tokens = 0);

}  // namespace tallyrun::pricing
