#pragma once
// The configuration file's writing style and its reader. Both work on Boost.JSON values and keep
// members in their order.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tallyrun::storage {

// Compact, ASCII-only text: no white space; every character outside printable ASCII as a
// lower-case \u escape (surrogate pairs beyond U+FFFF) except the short escapes \" \\ \n \r \t
// \b \f; integers without a fraction; doubles in the shortest round-trip form with a fraction or
// an exponent (0.0, 12.5, 5e-05, 1e+16); NaN, Infinity and -Infinity as bare words. Strings are
// taken as WTF-8 (see utf8.h), as read_style gives them: a lone surrogate is written as its own
// \u escape. Bytes in a string that are not WTF-8 are written as U+FFFD.
std::string write_style(const boost::json::value& value);
// The same text appended to `out`; `replaced_invalid_utf8`, when given, is set when the text
// reads back as something else than `value` (bytes replaced by U+FFFD, or a high and a low
// surrogate that lay side by side in WTF-8 and read back as the one character of their pair) and
// left as it was otherwise.
void append_style(std::string& out, const boost::json::value& value,
                  bool* replaced_invalid_utf8 = nullptr);
// The same text for HTTP answers, which must be standard JSON: a non-finite double is written as
// null. The configuration file keeps write_style.
std::string write_style_for_http(const boost::json::value& value);

enum class ReadStatus {
  ok,
  invalid_utf8,   // the text is not UTF-8: a read failure, the file must stay untouched
  not_json,       // anything else that is not one JSON value: empty, byte-order mark, malformed
  beyond_limits,  // larger than MAX_JSON_TEXT_SIZE, or valid JSON nested deeper than
                  // MAX_JSON_DEPTH: a read failure, the file must stay untouched
};

struct ReadResult {
  ReadStatus status = ReadStatus::not_json;
  boost::json::value value;  // meaningful only when status is ok
  std::string error;         // what went wrong, with the byte offset, when status is not ok
};

// Arrays and objects nested deeper than this are beyond_limits: the values built from them, and
// the code that walks them, recurse.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;
// Longer texts are beyond_limits, without being read further.
inline constexpr std::size_t MAX_JSON_TEXT_SIZE = std::size_t{1} << 30;

// Reads what write_style writes and any other JSON text: NaN/Infinity/-Infinity accepted,
// integers kept apart from doubles (int64, else uint64, else double), doubles read exactly, a
// number beyond the double range as the infinity of its sign and one below it as zero. Strings
// are WTF-8: a \u escape of a lone surrogate is kept as the surrogate's three-byte form, so that
// write_style writes it back as it was. Of duplicate keys the last value wins, in the place of
// the first. Not accepted (not_json): "Inf", "-Inf" and "-NaN"; raw bytes that are not UTF-8
// (invalid_utf8, a raw surrogate form included). Throws only std::bad_alloc.
ReadResult read_style(std::string_view text);
// The status and error read_style gives `text`, without building the value (left null): for
// text that is only passed on when it is JSON.
ReadResult check_style(std::string_view text);

}  // namespace tallyrun::storage
