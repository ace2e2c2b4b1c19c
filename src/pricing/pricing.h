#pragma once
// Prices one call: a model identifier and its token counts become a cost in US dollars, with
// the source of the rate. Rates are US dollars per 1000 tokens. A model's rate pair comes from
// the first source that knows it: the user's custom pricing table, DEFAULTS, a fallback pair.
//
// Stateless and safe from any thread. Every operation that consults the custom table reads it
// afresh through storage::get_custom_pricing(); that read's failures (StoreError) reach the
// caller unchanged.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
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
};

// The built-in estimates. No two keys are family matches of one model at the same length, so the
// order of the rows decides nothing.
inline constexpr std::array<RateRow, 46> DEFAULTS{{
    {"gpt-4o-mini", 0.00015, 0.0006},
    {"gpt-4o", 0.0025, 0.01},
    {"gpt-4.1-nano", 0.0001, 0.0004},
    {"gpt-4.1-mini", 0.0004, 0.0016},
    {"gpt-4.1", 0.002, 0.008},
    {"gpt-4-turbo", 0.01, 0.03},
    {"gpt-4", 0.03, 0.06},
    {"gpt-3.5-turbo", 0.0005, 0.0015},
    {"gpt-5-nano", 0.00005, 0.0004},
    {"gpt-5-mini", 0.00025, 0.002},
    {"gpt-5", 0.00125, 0.01},
    {"gpt-5.1", 0.00125, 0.01},
    {"o1-mini", 0.0011, 0.0044},
    {"o1", 0.015, 0.06},
    {"o3-mini", 0.0011, 0.0044},
    {"o3-pro", 0.02, 0.08},
    {"o3", 0.002, 0.008},
    {"o4-mini", 0.0011, 0.0044},
    {"text-embedding-3-small", 0.00002, 0.0},
    {"text-embedding-3-large", 0.00013, 0.0},
    {"text-embedding-ada-002", 0.0001, 0.0},
    {"text-embedding-004", 0.00001, 0.0},
    {"gemini-embedding-001", 0.00015, 0.0},
    {"voyage-3", 0.00006, 0.0},
    {"voyage-3-lite", 0.00002, 0.0},
    {"voyage-code-3", 0.00006, 0.0},
    {"claude-3-haiku", 0.00025, 0.00125},
    {"claude-3-5-haiku", 0.0008, 0.004},
    {"claude-3-5-sonnet", 0.003, 0.015},
    {"claude-3-7-sonnet", 0.003, 0.015},
    {"claude-3-opus", 0.015, 0.075},
    {"claude-haiku-4", 0.001, 0.005},
    {"claude-sonnet-4", 0.003, 0.015},
    {"claude-sonnet-5", 0.003, 0.015},
    {"claude-opus-4-5", 0.005, 0.025},
    {"claude-opus-4", 0.015, 0.075},
    {"gemini-1.5-flash", 0.000075, 0.0003},
    {"gemini-1.5-pro", 0.00175, 0.0105},
    {"gemini-2.0-flash", 0.0001, 0.0004},
    {"gemini-2.5-flash", 0.0003, 0.0025},
    {"gemini-2.5-pro", 0.00125, 0.01},
    {"gemini-3-pro", 0.002, 0.012},
    {"llama-3.1-8b", 0.00005, 0.00008},
    {"llama-3.3-70b", 0.00059, 0.00079},
    {"mixtral-8x7b", 0.00027, 0.00027},
    {"gemma2-9b", 0.0002, 0.0002},
}};
using DefaultsTable = decltype(DEFAULTS);

// Fallback pairs for models that no table knows.
inline constexpr RatePair DEFAULT_RATE{0.01, 0.04};
inline constexpr RatePair DEFAULT_EMBEDDING_RATE{0.0002, 0.0};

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
