#include "pricing/pricing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "store/custom_pricing.h"
#include "store/money.h"
#include "store/storage.h"

namespace tallyrun::pricing {
namespace {

auto default_keys(const DefaultsTable& table) {
  return table | std::views::transform([](const RateRow& row) { return row.key; });
}

auto usable_custom_keys(const boost::json::object& table) {
  return table | std::views::filter([](const boost::json::key_value_pair& member) {
           return storage::custom_rate(member.value()).has_value();
         }) |
         std::views::transform([](const boost::json::key_value_pair& member) {
           return std::string_view(member.key());
         });
}

double per_thousand(std::int64_t tokens) {
  return static_cast<double>(tokens) / 1000.0;
}

// The names a model is looked up under, in order: as written, then without its provider prefix.
// Both tables are searched under the first name before either is searched under the second, so
// every identifier that a table knows as written keeps the row it had, and a custom entry that
// spells out the prefix wins over every entry without it.
class LookupNames {
 public:
  explicit LookupNames(std::string_view model) : names_{model, {}} {
    const std::size_t slash = model.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < model.size()) {
      names_[1] = model.substr(slash + 1);
      count_ = 2;
    }
  }
  const std::string_view* begin() const { return names_.data(); }
  const std::string_view* end() const { return names_.data() + count_; }

 private:
  std::array<std::string_view, 2> names_;
  std::size_t count_ = 1;
};

}  // namespace

std::optional<std::string_view> lookup_key(std::string_view model, const DefaultsTable& table) {
  return lookup_key(model, default_keys(table));
}

std::optional<std::string_view> lookup_key(std::string_view model,
                                           const boost::json::object& table) {
  return lookup_key(model, usable_custom_keys(table));
}

std::optional<RatePair> lookup(std::string_view model, const DefaultsTable& table) {
  const auto key = lookup_key(model, table);
  if (!key)
    return std::nullopt;
  const auto row = std::ranges::find(table, *key, &RateRow::key);
  return RatePair{row->input, row->output};
}

std::optional<RatePair> lookup(std::string_view model, const boost::json::object& table) {
  const auto key = lookup_key(model, table);
  if (!key)
    return std::nullopt;
  const auto rate = storage::custom_rate(table.at(*key));
  return RatePair{(*rate)[0], (*rate)[1]};
}

bool is_embedding(std::string_view model) {
  // ASCII folding suffices: no character outside ASCII lower-cases to a letter of "embed" or
  // "voyage".
  std::string lower(model);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower.find("embed") != std::string::npos || lower.starts_with("voyage");
}

ResolvedRate resolve_rate(std::string_view model) {
  const boost::json::object custom = storage::get_custom_pricing();
  for (const std::string_view name : LookupNames(model)) {
    if (const auto rate = lookup(name, custom)) {
      return {rate->input, rate->output, std::string(SOURCE_CUSTOM)};
    }
    if (const auto rate = lookup(name, DEFAULTS)) {
      return {rate->input, rate->output, std::string(SOURCE_DEFAULT)};
    }
  }
  const RatePair fallback = is_embedding(model) ? DEFAULT_EMBEDDING_RATE : DEFAULT_RATE;
  return {fallback.input, fallback.output, std::string(SOURCE_FALLBACK)};
}

RatePair get_rate(std::string_view model) {
  const ResolvedRate rate = resolve_rate(model);
  return {rate.input, rate.output};
}

std::string rate_source(std::string_view model) {
  return resolve_rate(model).source;
}

GoverningKey governing_key(std::string_view model) {
  const boost::json::object custom = storage::get_custom_pricing();
  for (const std::string_view name : LookupNames(model)) {
    if (const auto key = lookup_key(name, custom)) {
      return {std::string(*key), std::string(SOURCE_CUSTOM)};
    }
    if (const auto key = lookup_key(name, DEFAULTS)) {
      return {std::string(*key), std::string(SOURCE_DEFAULT)};
    }
  }
  return {std::nullopt, std::string(SOURCE_FALLBACK)};
}

std::optional<double> accepted_reported_cost(std::optional<double> reported) {
  if (!reported || !std::isfinite(*reported) || *reported < 0 || *reported > MAX_REPORTED_COST_USD)
    return std::nullopt;
  return reported;
}

double calc_cost_usd(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens,
                     std::int64_t cache_read_tokens, std::int64_t cache_creation_tokens) {
  const ResolvedRate rate = resolve_rate(model);
  // One expression, evaluated left to right; the target is built without FMA contraction so the
  // sum is the same on every machine.
  const double cost = per_thousand(input_tokens) * rate.input +
                      per_thousand(output_tokens) * rate.output +
                      per_thousand(cache_read_tokens) * rate.input * CACHE_READ_MULT +
                      per_thousand(cache_creation_tokens) * rate.input * CACHE_WRITE_MULT;
  return storage::round8(cost);
}

}  // namespace tallyrun::pricing
