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

using CustomRatesTest = testing::TempConfigTest;

struct CustomCase {
  std::string_view model;
  std::string_view key;
  RatePair rate;
  std::string_view source;
};

void expect_cases(std::initializer_list<CustomCase> cases) {
  for (const CustomCase& c : cases) {
    SCOPED_TRACE(c.model);
    const GoverningKey governing = governing_key(c.model);
    EXPECT_EQ(governing.key, std::string(c.key));
    EXPECT_EQ(governing.source, c.source);
    const ResolvedRate resolved = resolve_rate(c.model);
    EXPECT_EQ((RatePair{resolved.input, resolved.output}), c.rate);
    EXPECT_EQ(resolved.source, c.source);
  }
}

TEST_F(CustomRatesTest, CustomMatchWinsOverEveryBuiltInRow) {
  storage::save_custom_pricing(boost::json::parse(R"({"gpt-4o":[1,2]})").as_object());
  EXPECT_EQ(calc_cost_usd("gpt-4o-mini", 1000, 1000), 3.0);
  EXPECT_EQ(rate_source("gpt-4o-mini"), "custom");
  expect_cases({
      {"gpt-4o-mini", "gpt-4o", {1.0, 2.0}, "custom"},
      {"gpt-4o-mini-2024-07-18", "gpt-4o", {1.0, 2.0}, "custom"},
      {"gpt-4o", "gpt-4o", {1.0, 2.0}, "custom"},
      {"gpt-4-0613", "gpt-4", {0.03, 0.06}, "default"},
      {"claude-sonnet-4", "claude-sonnet-4", {0.003, 0.015}, "default"},
  });
}

TEST_F(CustomRatesTest, RatesMayBeWholeNumbersOrTextAndTheLongestCustomKeyGoverns) {
  storage::save_custom_pricing(
      boost::json::parse(
          R"({"house":[1,2,"extra elements are ignored"],"house-model":["0.5"," 1.5\n"],)"
          R"("gpt-4o-mini":["+2e-3",".25"]})")
          .as_object());
  expect_cases({
      {"house-model-v2", "house-model", {0.5, 1.5}, "custom"},
      {"house-other", "house", {1.0, 2.0}, "custom"},
      {"gpt-4o-mini-2024-07-18", "gpt-4o-mini", {0.002, 0.25}, "custom"},
      {"gpt-4o", "gpt-4o", {0.0025, 0.01}, "default"},
  });
  EXPECT_EQ(calc_cost_usd("house-model", 1000, 1000, 1000, 1000), 2.675);
}

// Bad rows can reach the file through other writers; each is passed over as if absent.
TEST_F(CustomRatesTest, UnusableRowsInTheFileAreSkipped) {
  write_file(config_file(),
             R"({"custom_pricing":{"gpt-4o":[1,2],"gpt-4o-mini":[NaN,1],"o3":["x",1],"o1":[5],)"
             R"("claude-opus-4":"7,8","gpt-5":[true,1],"gemma2-9b":["1_0",1],)"
             R"("mixtral-8x7b":[null,2],"llama-3.1-8b":[1,Infinity],"o4-mini":[-0.001,1],)"
             R"("gpt-4.1":[1000.5,1],"gpt-3.5-turbo":[1,"-2"],"claude-3-haiku":[1e300,0],)"
             R"("house":[1000,0]}})");
  expect_cases({
      {"gpt-4o-mini-2024-07-18", "gpt-4o", {1.0, 2.0}, "custom"},
      {"gpt-4o-mini", "gpt-4o", {1.0, 2.0}, "custom"},
      {"o3", "o3", {0.002, 0.008}, "default"},
      {"o1-preview", "o1", {0.015, 0.06}, "default"},
      {"claude-opus-4-1", "claude-opus-4", {0.015, 0.075}, "default"},
      {"gpt-5", "gpt-5", {0.00125, 0.01}, "default"},
      {"gemma2-9b", "gemma2-9b", {0.0002, 0.0002}, "default"},
      {"mixtral-8x7b", "mixtral-8x7b", {0.00027, 0.00027}, "default"},
      {"llama-3.1-8b-instant", "llama-3.1-8b", {0.00005, 0.00008}, "default"},
      // A rate below 0 or above the bound would turn the cap off; one at the bound counts.
      {"o4-mini", "o4-mini", {0.0011, 0.0044}, "default"},
      {"gpt-4.1", "gpt-4.1", {0.002, 0.008}, "default"},
      {"gpt-3.5-turbo", "gpt-3.5-turbo", {0.0005, 0.0015}, "default"},
      {"claude-3-haiku", "claude-3-haiku", {0.00025, 0.00125}, "default"},
      {"house-v1", "house", {storage::MAX_CUSTOM_RATE_USD, 0.0}, "custom"},
  });
  const boost::json::object custom = storage::get_custom_pricing();
  EXPECT_EQ(lookup_key("gpt-4o-mini", custom), "gpt-4o");
  EXPECT_EQ(lookup_key("o3", custom), std::nullopt);
  EXPECT_EQ(lookup("o3", custom), std::nullopt);
}

TEST_F(CustomRatesTest, AFailedReadOfTheCustomTablePassesThroughUnchanged) {
  write_file(config_file(), R"([{"custom_pricing":{}}])");
  std::string expected;
  try {
    storage::get_custom_pricing();
    FAIL() << "a file that is not an object was read";
  } catch (const storage::StoreError& error) {
    expected = error.describe();
  }
  for (const auto& price : {
           +[] { calc_cost_usd("gpt-4o", 1, 1); },
           +[] { rate_source("gpt-4o"); },
           +[] { governing_key("gpt-4o"); },
       }) {
    try {
      price();
      ADD_FAILURE() << "priced despite the failed read";
    } catch (const storage::StoreError& error) {
      EXPECT_EQ(error.describe(), expected);
    }
  }
}

}  // namespace
}  // namespace tallyrun::pricing
