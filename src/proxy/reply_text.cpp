#include "proxy/reply_text.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "store/utf8.h"

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;

constexpr char32_t REPLACEMENT = 0xfffd;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    out.push_back(lower(c));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Windows-1252 at 0x80..0x9f; 0 where the code page defines no character.
constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH = {
    0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017d, 0,      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

Decoded decode_one(std::string_view bytes, std::size_t pos, Charset charset) {
  const auto byte = static_cast<unsigned char>(bytes[pos]);
  switch (charset) {
    case Charset::utf8: {
      const storage::Utf8Char decoded = storage::decode_utf8(bytes, pos);
      return {decoded.code_point, decoded.length, decoded.valid};
    }
    case Charset::ascii:
      return {byte < 0x80 ? byte : REPLACEMENT, 1, byte < 0x80};
    case Charset::latin1:
      return {byte, 1, true};
    case Charset::windows1252:
      if (byte >= 0x80 && byte <= 0x9f) {
        const char16_t mapped = WINDOWS_1252_HIGH[byte - 0x80];
        return {mapped != 0 ? mapped : REPLACEMENT, 1, mapped != 0};
      }
      return {byte, 1, true};
  }
  return {REPLACEMENT, 1, false};
}

}  // namespace

Charset declared_charset(std::string_view content_type) {
  std::size_t next = content_type.find(';');
  while (next != std::string_view::npos) {
    content_type.remove_prefix(next + 1);
    next = content_type.find(';');
    const std::string_view parameter = content_type.substr(0, next);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || lowered(trim(parameter.substr(0, equals))) != "charset")
      continue;
    std::string_view quoted = trim(parameter.substr(equals + 1));
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"')
      quoted = quoted.substr(1, quoted.size() - 2);
    const std::string value = lowered(quoted);
    if (value == "us-ascii" || value == "ascii")
      return Charset::ascii;
    if (value == "iso-8859-1" || value == "iso8859-1" || value == "latin-1" || value == "latin1")
      return Charset::latin1;
    if (value == "windows-1252" || value == "cp1252")
      return Charset::windows1252;
    return Charset::utf8;
  }
  return Charset::utf8;
}

Charset declared_charset(const HeaderList& headers) {
  const auto found = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return lowered(header.first) == "content-type";
  });
  return found == headers.end() ? Charset::utf8 : declared_charset(found->second);
}

std::string decode_text(std::string_view bytes, Charset charset, Undecodable undecodable,
                        std::size_t max_chars) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < bytes.size() && count < max_chars;) {
    const Decoded decoded = decode_one(bytes, pos, charset);
    pos += decoded.length;
    if (!decoded.valid && undecodable == Undecodable::drop)
      continue;
    append_utf8(out, decoded.code_point);
    ++count;
  }
  return out;
}

Response text_error_answer(const UpstreamReply& reply) {
  const json::object error{{"error", decode_text(reply.body, declared_charset(reply.headers),
                                                 Undecodable::replace, ERROR_TEXT_CHARS)}};
  const unsigned status = reply.status >= 400 ? reply.status : 502;
  return json_response(static_cast<http::status>(status), error);
}

}  // namespace tallyrun::proxy_server
