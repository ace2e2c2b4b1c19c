#include "store/reader_input.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>

#include "store/utf8.h"

namespace tallyrun::storage {
namespace {

constexpr std::size_t padding = 16;

std::optional<unsigned> hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size())
    return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view text) {
  std::size_t pos = text.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const std::size_t first = pos;
    while (pos < text.size() && is_digit(text[pos]))
      ++pos;
    return pos - first;
  };
  const std::size_t integer_start = pos;
  const std::size_t integer_digits = digits();
  if (integer_digits == 0 || (integer_digits > 1 && text[integer_start] == '0'))
    return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (digits() == 0)
      return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
      ++pos;
    if (digits() == 0)
      return false;
  }
  return pos == text.size();
}

// The text that RapidJSON reads as the same double as `number`, when it might refuse `number`
// itself; none otherwise.
std::optional<std::string> large_number_text(std::string_view number) {
  if (!json_number(number))
    return std::nullopt;  // RapidJSON reports it as malformed
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (!beyond_largest(number))
      return std::nullopt;  // below the smallest double: RapidJSON takes it, and it reads as zero
    return std::string(number.starts_with('-') ? "-Infinity" : "Infinity");
  }
  if (ec != std::errc() || std::fabs(value) < 1e307)
    return std::nullopt;
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return std::string(buffer, written.ptr);
}

class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : text_(text) {
    input_.text.reserve(text.size() + padding + 1);
  }

  // The escape that starts with the backslash at `pos`; returns the position after it.
  std::size_t escape(std::size_t pos) {
    if (pos + 1 >= text_.size() || text_[pos + 1] != 'u')
      return pos + 2;  // a two-character escape, or a backslash at the very end
    const std::optional<unsigned> unit = hex4(text_, pos + 2);
    if (!unit || !is_surrogate(*unit))
      return pos + 2;  // RapidJSON decodes it, or reports it malformed
    if (*unit <= 0xdbff && text_.substr(pos + 6, 2) == "\\u") {
      if (const std::optional<unsigned> low = hex4(text_, pos + 8);
          low && *low >= 0xdc00 && *low <= 0xdfff) {
        return pos + 12;  // a pair, which RapidJSON decodes
      }
    }
    const char bytes[3] = {static_cast<char>(0xed), static_cast<char>(0x80 | ((*unit >> 6) & 0x3f)),
                           static_cast<char>(0x80 | (*unit & 0x3f))};
    replace(pos, 6, std::string_view(bytes, 3));
    return pos + 6;
  }

  // The string whose opening quote is just before `pos`; returns the position after its closing
  // quote (or the end of an unterminated one).
  std::size_t string(std::size_t pos) {
    for (;;) {
      pos = text_.find_first_of("\"\\", pos);
      if (pos == std::string_view::npos)
        return text_.size();
      if (text_[pos] == '"')
        return pos + 1;
      pos = escape(pos);
    }
  }

  // The number that starts at `pos`; returns the position after it.
  std::size_t number(std::size_t pos) {
    std::size_t end = pos;
    while (end < text_.size() && (is_digit(text_[end]) || text_[end] == '-' || text_[end] == '+' ||
                                  text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) {
      ++end;
    }
    if (const auto replacement = large_number_text(text_.substr(pos, end - pos)))
      replace(pos, end - pos, *replacement);
    return end;
  }

  ReaderInput finish() && {
    input_.text.append(text_.substr(copied_));
    input_.text.append(padding + 1, '\0');
    return std::move(input_);
  }

 private:
  void replace(std::size_t pos, std::size_t length, std::string_view replacement) {
    input_.text.append(text_.substr(copied_, pos - copied_));
    input_.edits.push_back({input_.text.size(), replacement.size(), pos, length});
    input_.text.append(replacement);
    copied_ = pos + length;
  }

  std::string_view text_;
  std::size_t copied_ = 0;  // the caller's text is copied into input_ up to here
  ReaderInput input_;
};

}  // namespace

std::size_t ReaderInput::original_offset(std::size_t offset) const {
  std::ptrdiff_t shift = 0;
  for (const Edit& edit : edits) {
    if (offset < edit.at)
      break;
    if (offset < edit.at + edit.length)
      return edit.original_at;
    shift = static_cast<std::ptrdiff_t>(edit.original_at + edit.original_length) -
            static_cast<std::ptrdiff_t>(edit.at + edit.length);
  }
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + shift);
}

ReaderInput make_reader_input(std::string_view text, bool rewrite_large_numbers) {
  Rewriter rewriter(text);
  std::size_t pos = 0;
  if (!rewrite_large_numbers) {
    // A backslash outside a string is malformed whatever follows it, and stays so rewritten: every
    // backslash can be taken for the start of an escape.
    while ((pos = text.find('\\', pos)) != std::string_view::npos)
      pos = rewriter.escape(pos);
    return std::move(rewriter).finish();
  }
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = rewriter.string(pos + 1);
    } else if (c == '-' || is_digit(c)) {
      pos = rewriter.number(pos);
    } else {
      ++pos;
    }
  }
  return std::move(rewriter).finish();
}

bool beyond_largest(std::string_view text) {
  long long integer_digits = 0;  // significant digits before the point
  long long leading_zeros = 0;   // zeros between the point and the first non-zero digit
  bool seen_nonzero = false;
  bool in_fraction = false;
  std::size_t pos = text.starts_with('-') ? 1 : 0;
  for (; pos < text.size() && text[pos] != 'e' && text[pos] != 'E'; ++pos) {
    if (text[pos] == '.') {
      in_fraction = true;
    } else if (!seen_nonzero && text[pos] == '0') {
      leading_zeros += in_fraction ? 1 : 0;
    } else {
      seen_nonzero = true;
      integer_digits += in_fraction ? 0 : 1;
    }
  }
  long long exponent = integer_digits > 0 ? integer_digits - 1 : -(leading_zeros + 1);
  if (pos < text.size()) {
    ++pos;
    const bool negative = text[pos] == '-';
    pos += (text[pos] == '-' || text[pos] == '+') ? 1 : 0;
    long long written = 0;  // saturates: only its sign matters this far out
    for (; pos < text.size() && written < 1'000'000'000; ++pos) {
      written = written * 10 + (text[pos] - '0');
    }
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

}  // namespace tallyrun::storage
