#pragma once
// UTF-8 decoding and validation as the configuration file's reader and writer need it.

#include <cstddef>
#include <string_view>

namespace tallyrun::storage {

struct Utf8Char {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character that starts at text[pos] (pos < text.size()). Well-formed means the
// shortest form of a scalar value: no overlong forms, no surrogates, nothing above U+10FFFF. An
// ill-formed sequence consumes its maximal subpart (the longest prefix that could still begin a
// well-formed sequence, at least one byte), so that each one stands for exactly one U+FFFD.
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// The offset of the first byte that does not belong to a well-formed sequence, or npos.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace tallyrun::storage
