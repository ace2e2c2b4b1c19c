#pragma once
// UTF-8 decoding and validation as the configuration file's reader and writer need it.
//
// Text read from JSON is kept in WTF-8: UTF-8, except that a lone surrogate (a \u escape of one
// half of a pair, without the other half) is kept as its three-byte generalized UTF-8 form
// (ED A0..BF 80..BF), so that it is written back exactly as it was read. Such bytes are never
// valid UTF-8: the raw text of a file or of a reply is checked with the strict functions.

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

// As decode_utf8, but the three-byte form of a surrogate code point (U+D800 to U+DFFF) is valid
// too: the WTF-8 of decoded JSON text.
Utf8Char decode_wtf8(std::string_view text, std::size_t pos);

inline bool is_surrogate(char32_t code_point) {
  return code_point >= 0xd800 && code_point <= 0xdfff;
}

// The number of characters in WTF-8 text, as decode_wtf8 steps through it: each ill-formed
// subpart counts as one (it is written as one U+FFFD).
std::size_t count_wtf8_chars(std::string_view text);

// The longest prefix of `text` that holds at most `max_chars` characters, counted as
// count_wtf8_chars counts them; never ends inside a character.
std::string_view wtf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tallyrun::storage
