#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

// x86-64 always has SSE2, which RapidJSON uses to skip white space and copy plain strings.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <boost/json/value_stack.hpp>

#include "store/json_style.h"
#include "store/utf8.h"

namespace tallyrun::storage {
namespace {

// Far beyond any configuration file; keeps every length within RapidJSON's 32-bit sizes.
constexpr std::size_t max_text_size = std::size_t{1} << 30;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Whether a decimal number that std::from_chars found out of range lies above the largest double
// (rather than below the smallest): the decimal exponent of its first non-zero digit is positive.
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

// The words this format uses for non-finite doubles. RapidJSON also lets "Inf", "-Inf" and "-NaN"
// through, which are not among them.
std::optional<double> non_finite_word(std::string_view text) {
  if (text == "NaN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (text == "Infinity") {
    return infinity;
  }
  if (text == "-Infinity") {
    return -infinity;
  }
  return std::nullopt;
}

// A number as RapidJSON's grammar accepted it. Integers become int64, else uint64, else double;
// anything with a fraction or an exponent becomes the double nearest to its exact decimal value.
// Empty when the number lies above the double range.
std::optional<boost::json::value> number_from_text(std::string_view text) {
  const char* const first = text.data();
  const char* const last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t signed_number = 0;
    if (const auto result = std::from_chars(first, last, signed_number);
        result.ec == std::errc() && result.ptr == last) {
      return boost::json::value(signed_number);
    }
    std::uint64_t unsigned_number = 0;
    if (const auto result = std::from_chars(first, last, unsigned_number);
        result.ec == std::errc() && result.ptr == last) {
      return boost::json::value(unsigned_number);
    }
  }
  double number = 0;
  const auto result = std::from_chars(first, last, number);
  if (result.ec == std::errc::result_out_of_range) {
    if (beyond_largest(text)) {
      return std::nullopt;  // as RapidJSON itself rejects most numbers above the double range
    }
    number = text.starts_with('-') ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != last) {
    return std::nullopt;  // not expected: RapidJSON has checked the grammar, which from_chars reads
  }
  return boost::json::value(number);
}

// Builds the Boost.JSON value from RapidJSON's events (the method names are RapidJSON's handler
// concept), or with `Build` false only checks what building would check. A false return stops the
// parse; the reason is then in failure_.
template <bool Build>
class ValueBuilder {
 public:
  explicit ValueBuilder(const rapidjson::StringStream& stream) : stream_(stream) {
    if constexpr (Build)
      stack_.reset();
  }

  boost::json::value release() requires Build { return stack_.release(); }
  const std::string& failure() const { return failure_; }

  bool Null() {
    if constexpr (Build)
      stack_.push_null();
    return true;
  }
  bool Bool(bool b) {
    if constexpr (Build)
      stack_.push_bool(b);
    return true;
  }
  bool Int(int i) {
    if constexpr (Build)
      stack_.push_int64(i);
    return true;
  }
  bool Uint(unsigned u) {
    if constexpr (Build)
      stack_.push_int64(u);
    return true;
  }
  bool Int64(std::int64_t i) {
    if constexpr (Build)
      stack_.push_int64(i);
    return true;
  }
  bool Uint64(std::uint64_t u) {
    if constexpr (Build)
      stack_.push_uint64(u);
    return true;
  }
  bool Double(double d) {
    if constexpr (Build)
      stack_.push_double(d);
    return true;
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view number_text(text, length);
    if (number_text.find_first_of("NI") != std::string_view::npos) {
      const std::optional<double> word = non_finite_word(number_text);
      if (!word) {
        return fail("only NaN, Infinity and -Infinity are accepted as words for numbers");
      }
      return Double(*word);
    }
    const std::optional<boost::json::value> number = number_from_text(number_text);
    if (!number) {
      return fail("number beyond the double range");
    }
    // value_stack has no push for a whole value; push its scalar by kind.
    switch (number->kind()) {
      case boost::json::kind::int64:
        return Int64(number->get_int64());
      case boost::json::kind::uint64:
        return Uint64(number->get_uint64());
      default:
        return Double(number->get_double());
    }
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!check_text({text, length})) {
      return false;
    }
    if constexpr (Build)
      stack_.push_string({text, length});
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!check_text({text, length})) {
      return false;
    }
    if constexpr (Build)
      stack_.push_key({text, length});
    return true;
  }
  bool StartObject() { return enter(); }
  bool EndObject(rapidjson::SizeType member_count) {
    --depth_;
    if constexpr (Build)
      stack_.push_object(member_count);
    return true;
  }
  bool StartArray() { return enter(); }
  bool EndArray(rapidjson::SizeType element_count) {
    --depth_;
    if constexpr (Build)
      stack_.push_array(element_count);
    return true;
  }

 private:
  bool fail(std::string_view reason) {
    failure_ = std::string(reason) + " before byte " + std::to_string(stream_.Tell());
    return false;
  }

  bool enter() {
    if (++depth_ > MAX_JSON_DEPTH) {
      return fail("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }
    return true;
  }

  // The text itself is valid UTF-8, so an ill-formed decoded string can only come from a \u
  // escape of a lone low surrogate, which RapidJSON lets through (a lone high one it rejects).
  bool check_text(std::string_view decoded) {
    if (find_invalid_utf8(decoded) != std::string_view::npos) {
      return fail("escaped lone surrogate in a string");
    }
    return true;
  }

  const rapidjson::StringStream& stream_;
  struct Nothing {};
  [[no_unique_address]] std::conditional_t<Build, boost::json::value_stack, Nothing> stack_;
  std::size_t depth_ = 0;
  std::string failure_;
};

ReadResult failure(ReadStatus status, std::string error) {
  ReadResult result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

// Reads `text` as read_style describes; the value is built only when `Build`.
template <bool Build>
ReadResult read_text(std::string_view text) {
  if (const std::size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    return failure(ReadStatus::invalid_utf8, "invalid UTF-8 at byte " + std::to_string(bad));
  }
  if (text.starts_with("\xef\xbb\xbf")) {
    return failure(ReadStatus::not_json, "not JSON: starts with a byte-order mark");
  }
  if (text.size() > max_text_size) {
    return failure(ReadStatus::not_json, "not JSON: larger than 1 GiB");
  }
  // RapidJSON's streams report a NUL byte as the end of the text, which would hide whatever
  // follows it; a raw NUL is never valid JSON anyway.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return failure(ReadStatus::not_json, "not JSON: NUL byte at byte " + std::to_string(nul));
  }

  // Iterative: the parse itself never recurses, however deep the input; the builder bounds the
  // depth of the value it makes. The whole text is already known to be UTF-8, so the reader's
  // own encoding check would add nothing. Numbers arrive as text and are converted here.
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  // RapidJSON scans strings and white space with SIMD only on its NUL-terminated stream; the
  // text holds no NUL of its own (checked above), so a terminated copy reads the same. Its
  // 16-byte loads may reach past the terminator: the padding keeps them inside the buffer.
  std::string terminated;
  terminated.reserve(text.size() + 16);
  terminated.append(text);
  terminated.append(16, '\0');
  rapidjson::StringStream stream(terminated.c_str());
  ValueBuilder<Build> builder(stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<flags>(stream, builder);
  if (parsed.IsError()) {
    if (parsed.Code() == rapidjson::kParseErrorTermination) {
      return failure(ReadStatus::not_json, "not JSON: " + builder.failure());
    }
    return failure(ReadStatus::not_json, "not JSON at byte " + std::to_string(parsed.Offset()) +
                                             ": " + rapidjson::GetParseError_En(parsed.Code()));
  }
  if constexpr (Build)
    return ReadResult{ReadStatus::ok, builder.release(), {}};
  else
    return ReadResult{ReadStatus::ok, {}, {}};
}

}  // namespace

ReadResult read_style(std::string_view text) {
  return read_text<true>(text);
}

ReadResult check_style(std::string_view text) {
  return read_text<false>(text);
}

}  // namespace tallyrun::storage
