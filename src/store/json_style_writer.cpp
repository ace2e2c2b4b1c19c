#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "store/json_style.h"
#include "store/utf8.h"

namespace tallyrun::storage {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Bytes copied into a string literal unchanged: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> plain_bytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7e; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}();

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\',
                          'u',
                          hex_digits[(unit >> 12) & 0xf],
                          hex_digits[(unit >> 8) & 0xf],
                          hex_digits[(unit >> 4) & 0xf],
                          hex_digits[unit & 0xf]};
  out.append(escape, sizeof escape);
}

void append_code_point(std::string& out, char32_t code_point) {
  if (code_point > 0xffff) {
    const unsigned offset = code_point - 0x10000;
    append_u_escape(out, 0xd800 + (offset >> 10));
    append_u_escape(out, 0xdc00 + (offset & 0x3ff));
  } else {
    append_u_escape(out, code_point);
  }
}

// The end of the run of plain bytes that starts at `pos`. Eight bytes at a time while they are
// all plain: a byte below 0x20 or above 0x7e, a '"' or a '\\' sets the high bit of its lane.
std::size_t plain_run_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto has_zero_lane = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t special = ((word - ones * 0x20) | (word + ones * 0x01)) & highs;
    if (special | has_zero_lane(word ^ (ones * '"')) | has_zero_lane(word ^ (ones * '\\')))
      break;
    pos += 8;
  }
  while (pos < text.size() && plain_bytes[static_cast<unsigned char>(text[pos])])
    ++pos;
  return pos;
}

void append_string(std::string& out, std::string_view text, bool& replaced_invalid) {
  out.push_back('"');
  std::size_t pos = 0;
  std::size_t high_surrogate_end = std::string_view::npos;  // just after a lone high surrogate
  while (pos < text.size()) {
    const std::size_t run_end = plain_run_end(text, pos);
    out.append(text.data() + pos, run_end - pos);
    pos = run_end;
    if (pos == text.size()) {
      break;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const Utf8Char c = decode_wtf8(text, pos);
      append_code_point(out, c.code_point);  // U+FFFD for an ill-formed sequence
      replaced_invalid |= !c.valid;
      // Two escapes of a pair read back as the one character they make.
      replaced_invalid |=
          pos == high_surrogate_end && c.valid && c.code_point >= 0xdc00 && c.code_point <= 0xdfff;
      pos += c.length;
      if (c.valid && c.code_point >= 0xd800 && c.code_point <= 0xdbff)
        high_surrogate_end = pos;
      continue;
    }
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        append_u_escape(out, byte);
        break;
    }
    ++pos;
  }
  out.push_back('"');
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// The shortest digits that read back to `number`, laid out as Python's repr lays them out: plain
// decimal notation while the decimal exponent is in [-4, 16), with ".0" added to an integral
// value; otherwise a mantissa with a point only when it has more than one digit, "e", a sign and
// at least two exponent digits.
void append_double(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(number)) {
    out.append(number < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // "-d.ddde-ddd": the longest shortest form has 17 digits.
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::size_t pos = 0;
  if (scientific[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e_pos = scientific.find('e');
  char digits[20];
  std::size_t digit_count = 0;
  for (; pos < e_pos; ++pos) {
    if (scientific[pos] != '.') {
      digits[digit_count++] = scientific[pos];
    }
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e_pos + (scientific[e_pos + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);

  const std::string_view all_digits(digits, digit_count);
  if (exponent < -4 || exponent >= 16) {
    out.push_back(all_digits[0]);
    if (digit_count > 1) {
      out.push_back('.');
      out.append(all_digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
      out.push_back('0');
    }
    append_integer(out, magnitude);
    return;
  }
  // Digits before the point: exponent + 1, which may be zero or negative.
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(all_digits);
  } else if (static_cast<std::size_t>(point) < digit_count) {
    out.append(all_digits.substr(0, point));
    out.push_back('.');
    out.append(all_digits.substr(point));
  } else {
    out.append(all_digits);
    out.append(static_cast<std::size_t>(point) - digit_count, '0');
    out.append(".0");
  }
}

struct WriteMode {
  bool non_finite_as_null = false;
  bool replaced_invalid = false;
};

void append_value(std::string& out, const boost::json::value& value, WriteMode& mode) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      if (mode.non_finite_as_null && !std::isfinite(value.get_double())) {
        out.append("null");
      } else {
        append_double(out, value.get_double());
      }
      break;
    case boost::json::kind::string:
      append_string(out, value.get_string(), mode.replaced_invalid);
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const boost::json::value& element : value.get_array()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_value(out, element, mode);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const boost::json::key_value_pair& member : value.get_object()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_string(out, member.key(), mode.replaced_invalid);
        out.push_back(':');
        append_value(out, member.value(), mode);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void append_style(std::string& out, const boost::json::value& value, bool* replaced_invalid_utf8) {
  WriteMode mode;
  append_value(out, value, mode);
  if (replaced_invalid_utf8 != nullptr)
    *replaced_invalid_utf8 |= mode.replaced_invalid;
}

std::string write_style_for_http(const boost::json::value& value) {
  std::string out;
  WriteMode mode{.non_finite_as_null = true};
  append_value(out, value, mode);
  return out;
}

std::string write_style(const boost::json::value& value) {
  std::string out;
  out.reserve(4096);
  append_style(out, value);
  return out;
}

}  // namespace tallyrun::storage
