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
#include "store/reader_input.h"
#include "store/utf8.h"

namespace tallyrun::storage {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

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
// anything with a fraction or an exponent becomes the double nearest to its exact decimal value,
// which beyond the double range is the infinity of its sign (as IEEE rounding has it). Empty only
// for text that the grammar should not have let through.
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
    const bool negative = text.starts_with('-');
    if (beyond_largest(text)) {
      number = negative ? -infinity : infinity;
    } else {
      number = negative ? -0.0 : 0.0;
    }
  } else if (result.ec != std::errc() || result.ptr != last) {
    return std::nullopt;  // not expected: RapidJSON has checked the grammar, which from_chars reads
  }
  return boost::json::value(number);
}

// Builds the Boost.JSON value from RapidJSON's events (the method names are RapidJSON's handler
// concept), or with `Build` false only checks what building would check. A false return stops the
// parse; the reason is then in failure_. Nesting beyond MAX_JSON_DEPTH stops the building but not
// the parse, so that the rest of the text still tells valid JSON from malformed.
template <bool Build>
class ValueBuilder {
 public:
  ValueBuilder(const rapidjson::StringStream& stream, const ReaderInput& input)
      : stream_(stream), input_(input) {
    if constexpr (Build)
      stack_.reset();
  }

  boost::json::value release() requires Build { return stack_.release(); }
  const std::string& failure() const { return failure_; }
  // Where the nesting first went beyond MAX_JSON_DEPTH, when it did.
  const std::optional<std::size_t>& too_deep_at() const { return too_deep_at_; }

  bool Null() {
    build([](auto& stack) { stack.push_null(); });
    return true;
  }
  bool Bool(bool b) {
    build([b](auto& stack) { stack.push_bool(b); });
    return true;
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(std::int64_t i) {
    build([i](auto& stack) { stack.push_int64(i); });
    return true;
  }
  bool Uint64(std::uint64_t u) {
    build([u](auto& stack) { stack.push_uint64(u); });
    return true;
  }
  bool Double(double d) {
    build([d](auto& stack) { stack.push_double(d); });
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
      return fail("malformed number");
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
  // Decoded text is WTF-8: the caller's text is UTF-8, RapidJSON decodes escapes of scalar values
  // and of surrogate pairs, and every lone surrogate escape was rewritten to its WTF-8 bytes.
  bool String(const char* text, rapidjson::SizeType length, bool) {
    build([=](auto& stack) { stack.push_string({text, length}); });
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    build([=](auto& stack) { stack.push_key({text, length}); });
    return true;
  }
  bool StartObject() {
    enter();
    return true;
  }
  bool EndObject(rapidjson::SizeType member_count) {
    --depth_;
    build([member_count](auto& stack) { stack.push_object(member_count); });
    return true;
  }
  bool StartArray() {
    enter();
    return true;
  }
  bool EndArray(rapidjson::SizeType element_count) {
    --depth_;
    build([element_count](auto& stack) { stack.push_array(element_count); });
    return true;
  }

 private:
  // The value stack is left as it is once the nesting is too deep: nothing is built any more.
  template <typename Push>
  void build(Push push) {
    if constexpr (Build) {
      if (!too_deep_at_)
        push(stack_);
    }
  }

  std::size_t offset() const { return input_.original_offset(stream_.Tell()); }

  bool fail(std::string_view reason) {
    failure_ = std::string(reason) + " before byte " + std::to_string(offset());
    return false;
  }

  void enter() {
    if (++depth_ > MAX_JSON_DEPTH && !too_deep_at_)
      too_deep_at_ = offset();
  }

  const rapidjson::StringStream& stream_;
  const ReaderInput& input_;
  struct Nothing {};
  [[no_unique_address]] std::conditional_t<Build, boost::json::value_stack, Nothing> stack_;
  std::size_t depth_ = 0;
  std::optional<std::size_t> too_deep_at_;
  std::string failure_;
};

ReadResult failure(ReadStatus status, std::string error) {
  ReadResult result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

// Parses `input`, the caller's text made ready for RapidJSON. Empty when RapidJSON found a number
// too large for it, and `input` has not had its large numbers rewritten yet.
template <bool Build>
std::optional<ReadResult> parse(const ReaderInput& input, bool numbers_rewritten) {
  // Iterative: the parse itself never recurses, however deep the input; the builder bounds the
  // depth of the value it makes. The whole text is already known to be UTF-8, so the reader's
  // own encoding check would add nothing. Numbers arrive as text and are converted here.
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::StringStream stream(input.text.c_str());
  ValueBuilder<Build> builder(stream, input);
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<flags>(stream, builder);
  if (parsed.IsError()) {
    if (parsed.Code() == rapidjson::kParseErrorNumberTooBig && !numbers_rewritten)
      return std::nullopt;
    if (parsed.Code() == rapidjson::kParseErrorTermination) {
      return failure(ReadStatus::not_json, "not JSON: " + builder.failure());
    }
    return failure(ReadStatus::not_json,
                   "not JSON at byte " + std::to_string(input.original_offset(parsed.Offset())) +
                       ": " + rapidjson::GetParseError_En(parsed.Code()));
  }
  if (const auto& deep = builder.too_deep_at()) {
    return failure(ReadStatus::beyond_limits, "nesting deeper than " +
                                                  std::to_string(MAX_JSON_DEPTH) +
                                                  " levels at byte " + std::to_string(*deep));
  }
  if constexpr (Build)
    return ReadResult{ReadStatus::ok, builder.release(), {}};
  else
    return ReadResult{ReadStatus::ok, {}, {}};
}

// Reads `text` as read_style describes; the value is built only when `Build`.
template <bool Build>
ReadResult read_text(std::string_view text) {
  // Checked first, so that nothing of such a text is read. It keeps every length within
  // RapidJSON's 32-bit sizes.
  if (text.size() > MAX_JSON_TEXT_SIZE) {
    return failure(ReadStatus::beyond_limits,
                   "larger than " + std::to_string(MAX_JSON_TEXT_SIZE >> 20) + " MiB (" +
                       std::to_string(text.size()) + " bytes)");
  }
  if (const std::size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    return failure(ReadStatus::invalid_utf8, "invalid UTF-8 at byte " + std::to_string(bad));
  }
  if (text.starts_with("\xef\xbb\xbf")) {
    return failure(ReadStatus::not_json, "not JSON: starts with a byte-order mark");
  }
  // RapidJSON's streams report a NUL byte as the end of the text, which would hide whatever
  // follows it; a raw NUL is never valid JSON anyway.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return failure(ReadStatus::not_json, "not JSON: NUL byte at byte " + std::to_string(nul));
  }
  // Most texts hold no number that RapidJSON finds too large; those that do are prepared again,
  // with a scan that knows strings from numbers, and parsed once more.
  if (std::optional<ReadResult> result = parse<Build>(make_reader_input(text, false), false))
    return std::move(*result);
  return *parse<Build>(make_reader_input(text, true), true);
}

}  // namespace

ReadResult read_style(std::string_view text) {
  return read_text<true>(text);
}

ReadResult check_style(std::string_view text) {
  return read_text<false>(text);
}

}  // namespace tallyrun::storage
