#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pricing/pricing.h"
#include "store/storage.h"
#include "support/temp_config.h"

namespace tallyrun::pricing {
namespace {

using PrefixedIdsTest = testing::TempConfigTest;

struct PrefixedCase {
  std::string_view model;
  std::optional<std::string_view> key;
  RatePair rate;
  std::string_view source;
};

void expect_cases(std::initializer_list<PrefixedCase> cases) {
  for (const PrefixedCase& c : cases) {
    SCOPED_TRACE(std::string("model \"") + std::string(c.model) + "\"");
    const GoverningKey governing = governing_key(c.model);
    EXPECT_EQ(governing.key, c.key);
    EXPECT_EQ(governing.source, c.source);
    const ResolvedRate resolved = resolve_rate(c.model);
    EXPECT_EQ((RatePair{resolved.input, resolved.output}), c.rate);
    EXPECT_EQ(resolved.source, c.source);
    EXPECT_EQ(rate_source(c.model), c.source);
  }
}

TEST_F(PrefixedIdsTest, AnIdUnknownAsWrittenIsPricedByThePartAfterTheLastSlash) {
  expect_cases({
      {"openai/gpt-4o-mini", "gpt-4o-mini", {0.00015, 0.0006}, "default"},
      {"openai/gpt-4o-2024-11-20", "gpt-4o", {0.0025, 0.01}, "default"},
      {"anthropic/claude-sonnet-4-20250514", "claude-sonnet-4", {0.003, 0.015}, "default"},
      {"meta-llama/llama-3.3-70b-versatile", "llama-3.3-70b", {0.00059, 0.00079}, "default"},
      {"google/gemini-2.5-flash", "gemini-2.5-flash", {0.0003, 0.0025}, "default"},
      {"openai/text-embedding-3-small", "text-embedding-3-small", {0.00002, 0.0}, "default"},
      {"openrouter/openai/gpt-4o", "gpt-4o", {0.0025, 0.01}, "default"},
      // Nothing after the slash, or a tail no table knows: the fallback, as before.
      {"openai/", std::nullopt, {0.01, 0.04}, "fallback"},
      {"/", std::nullopt, {0.01, 0.04}, "fallback"},
      {"openai/GPT-4o", std::nullopt, {0.01, 0.04}, "fallback"},
      {"openai/gpt-4o/", std::nullopt, {0.01, 0.04}, "fallback"},
      {"acme/in-house-embed", std::nullopt, {0.0002, 0.0}, "fallback"},
  });
  EXPECT_EQ(calc_cost_usd("openai/gpt-4o", 1000, 1000), 0.0125);
}

TEST_F(PrefixedIdsTest, ACustomEntryWrittenWithThePrefixWins) {
  storage::save_custom_pricing(
      boost::json::parse(R"({"openai/gpt-4o":[1,2],"house":[5,6]})").as_object());
  expect_cases({
      {"openai/gpt-4o", "openai/gpt-4o", {1.0, 2.0}, "custom"},
      {"openai/gpt-4o-2024-11-20", "openai/gpt-4o", {1.0, 2.0}, "custom"},
      // The prefixed entry prices only its own prefix.
      {"azure/gpt-4o", "gpt-4o", {0.0025, 0.01}, "default"},
      {"gpt-4o", "gpt-4o", {0.0025, 0.01}, "default"},
      {"acme/house-v2", "house", {5.0, 6.0}, "custom"},
  });
  EXPECT_EQ(calc_cost_usd("openai/gpt-4o", 1000, 1000), 3.0);
}

TEST_F(PrefixedIdsTest, BothTablesAreSearchedAsWrittenBeforeEitherWithoutThePrefix) {
  storage::save_custom_pricing(
      boost::json::parse(R"({"gpt-4o":[1,2],"preview":[7,8]})").as_object());
  expect_cases({
      // A custom row for the unprefixed id wins over the built-in one.
      {"openai/gpt-4o-mini", "gpt-4o", {1.0, 2.0}, "custom"},
      // An id that a table knows as written keeps that row.
      {"o1-exp/preview", "o1", {0.015, 0.06}, "default"},
      {"acme/preview", "preview", {7.0, 8.0}, "custom"},
  });
}

}  // namespace
}  // namespace tallyrun::pricing
