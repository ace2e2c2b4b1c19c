#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/blanks.h"

namespace tallyrun::storage {
namespace {

TEST(BlanksTest, TrimsBlanksAtEitherEndOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r\x1c\x1f", ""},
      {"\xc2\xa0https://llm.local/v1\xe3\x80\x80", "https://llm.local/v1"},
      {"\xc2\x85\xe1\x9a\x80 a \xe2\x80\x83 b\xe2\x80\xa9\xe2\x81\x9f", "a \xe2\x80\x83 b"},
      // Neither the zero-width space nor the byte-order mark is white space.
      {"\xe2\x80\x8bz\xef\xbb\xbf", "\xe2\x80\x8bz\xef\xbb\xbf"},
      // Bytes that only begin a blank, or are not UTF-8 at all, stay.
      {"\xc2 a \xe2\x80", "\xc2 a \xe2\x80"},
      {" \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_blanks(c.text), c.trimmed);
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
  }
}

TEST(BlanksTest, EveryBlankIsTrimmedFromBothEnds) {
  for (std::string_view blank : BLANKS) {
    const std::string b(blank);
    SCOPED_TRACE(::testing::PrintToString(b));
    EXPECT_EQ(trim_blanks(b + b + "x" + b + "y" + b), "x" + b + "y");
    EXPECT_TRUE(is_blank(b + b));
    EXPECT_FALSE(is_blank(b + "x"));
  }
}

}  // namespace
}  // namespace tallyrun::storage
