#include "store/utf8.h"

#include <cstdint>
#include <cstring>

namespace tallyrun::storage {

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // Table 3-7 of the Unicode standard: the range of the second byte depends on the lead byte,
  // which is how overlong forms, surrogates and values above U+10FFFF are excluded.
  int continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  char32_t code_point = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuation = 1;
    code_point = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    continuation = 2;
    code_point = lead & 0x0fu;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    continuation = 3;
    code_point = lead & 0x07u;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return {U'\uFFFD', 1, false};
  }
  std::size_t length = 1;
  for (int i = 0; i < continuation; ++i) {
    if (pos + length >= text.size()) {
      return {U'\uFFFD', length, false};
    }
    const auto byte = static_cast<unsigned char>(text[pos + length]);
    if (byte < low || byte > high) {
      return {U'\uFFFD', length, false};
    }
    code_point = (code_point << 6) | (byte & 0x3fu);
    ++length;
    low = 0x80;
    high = 0xbf;
  }
  return {code_point, length, true};
}

std::size_t find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The file is ASCII as this program writes it: skip eight such bytes at a time.
    if (pos + 8 <= text.size()) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + pos, sizeof block);
      if ((block & 0x8080808080808080ull) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) {
      return pos;
    }
    pos += c.length;
  }
  return std::string_view::npos;
}

Utf8Char decode_wtf8(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) == 0xed && pos + 2 < text.size()) {
    const auto second = static_cast<unsigned char>(text[pos + 1]);
    const auto third = static_cast<unsigned char>(text[pos + 2]);
    if (second >= 0xa0 && second <= 0xbf && third >= 0x80 && third <= 0xbf) {
      return {0xd000u | ((second & 0x3fu) << 6) | (third & 0x3fu), 3, true};
    }
  }
  return decode_utf8(text, pos);
}

std::size_t count_wtf8_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars)
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_wtf8(text, pos).length;
  return chars;
}

std::string_view wtf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < max_chars; ++chars)
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_wtf8(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace tallyrun::storage
