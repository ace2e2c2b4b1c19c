// The UTF-8 helpers: strict where raw bytes are checked, WTF-8 where decoded JSON text is walked.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/utf8.h"

namespace tallyrun::storage {
namespace {

TEST(Utf8, RawSurrogateFormsStayInvalidUtf8ButDecodeAsWtf8) {
  const std::vector<std::string> surrogates = {"\xed\xa0\x80", "\xed\xaf\xbf", "\xed\xb0\x80",
                                               "\xed\xbf\xbf"};
  for (const std::string& form : surrogates) {
    SCOPED_TRACE(testing::PrintToString(form));
    EXPECT_EQ(find_invalid_utf8("ok " + form), 3u);
    EXPECT_FALSE(decode_utf8(form, 0).valid);
    const Utf8Char wtf8 = decode_wtf8(form, 0);
    EXPECT_TRUE(wtf8.valid);
    EXPECT_EQ(wtf8.length, 3u);
    EXPECT_TRUE(is_surrogate(wtf8.code_point));
  }
  // Everything else decodes as strictly as before.
  const std::vector<std::string> still_invalid = {"\xed\xa0", "\xed\x80", "\xc0\xaf",
                                                  "\xf4\x90\x80\x80", "\xff"};
  for (const std::string& bytes : still_invalid) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_FALSE(decode_wtf8(bytes, 0).valid);
  }
  EXPECT_EQ(decode_wtf8("\xed\x9f\xbf", 0).code_point, U'\ud7ff');
}

TEST(Utf8, PrefixesEndAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string prefix;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string emoji = "\xf0\x9f\x98\x80";
  const std::string lone = "\xed\xa0\xbd";
  const std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab" + e_acute + "c", 3, "ab" + e_acute},
      {"ab" + e_acute + "c", 2, "ab"},
      {emoji + emoji + "x", 2, emoji + emoji},
      {emoji + emoji + "x", 1, emoji},
      {"a" + lone + "b", 2, "a" + lone},
      {"a\xff\xfe"
       "b",
       2, "a\xff"},  // an ill-formed byte counts as one character
      {"", 3, ""},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " to " + std::to_string(c.max_chars));
    EXPECT_EQ(wtf8_prefix(c.text, c.max_chars), c.prefix);
    EXPECT_EQ(count_wtf8_chars(wtf8_prefix(c.text, c.max_chars)),
              std::min(c.max_chars, count_wtf8_chars(c.text)));
  }
  EXPECT_EQ(count_wtf8_chars("a" + e_acute + emoji + lone + "\xff"), 5u);
}

}  // namespace
}  // namespace tallyrun::storage
