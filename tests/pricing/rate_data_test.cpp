#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pricing/pricing.h"

namespace tallyrun::pricing {
namespace {

struct OldRow {
  std::string_view key;
  RatePair rate;
};

// The table as it stood when it moved into rates.tsv; these rows must keep their place and rates.
const OldRow kOldRows[] = {
    {"gpt-4o-mini", {0.00015, 0.0006}},
    {"gpt-4o", {0.0025, 0.01}},
    {"gpt-4.1-nano", {0.0001, 0.0004}},
    {"gpt-4.1-mini", {0.0004, 0.0016}},
    {"gpt-4.1", {0.002, 0.008}},
    {"gpt-4-turbo", {0.01, 0.03}},
    {"gpt-4", {0.03, 0.06}},
    {"gpt-3.5-turbo", {0.0005, 0.0015}},
    {"gpt-5-nano", {0.00005, 0.0004}},
    {"gpt-5-mini", {0.00025, 0.002}},
    {"gpt-5", {0.00125, 0.01}},
    {"gpt-5.1", {0.00125, 0.01}},
    {"o1-mini", {0.0011, 0.0044}},
    {"o1", {0.015, 0.06}},
    {"o3-mini", {0.0011, 0.0044}},
    {"o3-pro", {0.02, 0.08}},
    {"o3", {0.002, 0.008}},
    {"o4-mini", {0.0011, 0.0044}},
    {"text-embedding-3-small", {0.00002, 0.0}},
    {"text-embedding-3-large", {0.00013, 0.0}},
    {"text-embedding-ada-002", {0.0001, 0.0}},
    {"text-embedding-004", {0.00001, 0.0}},
    {"gemini-embedding-001", {0.00015, 0.0}},
    {"voyage-3", {0.00006, 0.0}},
    {"voyage-3-lite", {0.00002, 0.0}},
    {"voyage-code-3", {0.00006, 0.0}},
    {"claude-3-haiku", {0.00025, 0.00125}},
    {"claude-3-5-haiku", {0.0008, 0.004}},
    {"claude-3-5-sonnet", {0.003, 0.015}},
    {"claude-3-7-sonnet", {0.003, 0.015}},
    {"claude-3-opus", {0.015, 0.075}},
    {"claude-haiku-4", {0.001, 0.005}},
    {"claude-sonnet-4", {0.003, 0.015}},
    {"claude-sonnet-5", {0.003, 0.015}},
    {"claude-opus-4-5", {0.005, 0.025}},
    {"claude-opus-4", {0.015, 0.075}},
    {"gemini-1.5-flash", {0.000075, 0.0003}},
    {"gemini-1.5-pro", {0.00175, 0.0105}},
    {"gemini-2.0-flash", {0.0001, 0.0004}},
    {"gemini-2.5-flash", {0.0003, 0.0025}},
    {"gemini-2.5-pro", {0.00125, 0.01}},
    {"gemini-3-pro", {0.002, 0.012}},
    {"llama-3.1-8b", {0.00005, 0.00008}},
    {"llama-3.3-70b", {0.00059, 0.00079}},
    {"mixtral-8x7b", {0.00027, 0.00027}},
    {"gemma2-9b", {0.0002, 0.0002}},
};

TEST(RateDataTest, TheOldRowsComeFirstInTheirOrderWithTheirRates) {
  ASSERT_GE(DEFAULTS.size(), std::size(kOldRows));
  for (std::size_t i = 0; i < std::size(kOldRows); ++i) {
    const OldRow& old = kOldRows[i];
    SCOPED_TRACE(old.key);
    EXPECT_EQ(DEFAULTS[i].key, old.key);
    EXPECT_EQ((RatePair{DEFAULTS[i].input, DEFAULTS[i].output}), old.rate);
    EXPECT_EQ(lookup(old.key, DEFAULTS), old.rate);
    EXPECT_EQ(lookup(std::string(old.key) + "-20990101", DEFAULTS), old.rate);
  }
  EXPECT_EQ(DEFAULT_RATE, (RatePair{0.01, 0.04}));
  EXPECT_EQ(DEFAULT_EMBEDDING_RATE, (RatePair{0.0002, 0.0}));
}

// The models Claude Code offers, its default claude-sonnet-4-5 among them, are priced by built-in
// rows, never by the fallback.
TEST(RateDataTest, ClaudeCodeModelsArePricedByTheTable) {
  const struct {
    std::string_view model;
    std::string_view key;
    RatePair rate;
  } cases[] = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4", {0.003, 0.015}},
      {"claude-haiku-4-5-20251001", "claude-haiku-4", {0.001, 0.005}},
      {"claude-opus-4-5-20251101", "claude-opus-4-5", {0.005, 0.025}},
      {"claude-opus-4-1-20250805", "claude-opus-4", {0.015, 0.075}},
      {"claude-opus-4-20250514", "claude-opus-4", {0.015, 0.075}},
      {"claude-sonnet-4-20250514", "claude-sonnet-4", {0.003, 0.015}},
      {"claude-3-5-haiku-20241022", "claude-3-5-haiku", {0.0008, 0.004}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(lookup_key(c.model, DEFAULTS), c.key);
    EXPECT_EQ(lookup(c.model, DEFAULTS), c.rate);
  }
}

TEST(RateDataTest, ARecordedReadDateHasItsPricePage) {
  for (const RateRow& row : DEFAULTS) {
    SCOPED_TRACE(row.key);
    if (!row.read.empty()) {
      EXPECT_TRUE(row.source.starts_with("https://"));
    }
  }
}

std::string read_source(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rates live in rates.tsv only: no number in pricing.h or pricing.cpp equals a built-in or a
// fallback rate.
TEST(RateDataTest, NoRateIsWrittenInThePricingSources) {
  const std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const std::regex number(R"((^|[^A-Za-z0-9_.])(\d+\.\d*|\.\d+|\d+[eE][-+]?\d+)(e[-+]?\d+)?)");
  for (const char* file : {"src/pricing/pricing.h", "src/pricing/pricing.cpp"}) {
    SCOPED_TRACE(file);
    const std::string text = read_source(root / file);
    ASSERT_FALSE(text.empty());
    int numbers = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it) {
      const std::string literal = (*it)[2].str() + (*it)[3].str();
      const double value = std::stod(literal);
      ++numbers;
      if (value == 0.0)
        continue;
      SCOPED_TRACE(literal);
      EXPECT_NE(value, DEFAULT_RATE.input);
      EXPECT_NE(value, DEFAULT_RATE.output);
      EXPECT_NE(value, DEFAULT_EMBEDDING_RATE.input);
      for (const RateRow& row : DEFAULTS) {
        EXPECT_NE(value, row.input) << row.key;
        EXPECT_NE(value, row.output) << row.key;
      }
    }
    // The scan itself must see the numbers that are there (the cache multipliers and the like).
    EXPECT_GT(numbers, 0);
  }
}

}  // namespace
}  // namespace tallyrun::pricing
