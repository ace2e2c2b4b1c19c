#pragma once
// The text the JSON reader hands to RapidJSON, and the way back from RapidJSON's byte offsets to
// the caller's text. Internal to the store.
//
// RapidJSON refuses two things that are valid JSON: a \u escape of a lone high surrogate (a lone
// low one it decodes), and a number whose exponent or integer part it deems too large. Both are
// rewritten before it parses:
// - every \u escape of a lone surrogate becomes the surrogate's three WTF-8 bytes (see utf8.h),
//   which RapidJSON copies into the string as they are. The caller's text has been checked to be
//   UTF-8, in which those bytes never occur, so they stand for nothing but the escape;
// - on request, every number at or beyond 1e307 in magnitude becomes the shortest text of its
//   double, or Infinity / -Infinity when it lies beyond the double range, which RapidJSON reads
//   as words. Smaller numbers and every integer that fits 64 bits are left as they are.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallyrun::storage {

struct ReaderInput {
  // The text to parse, NUL-terminated and followed by padding: RapidJSON's 16-byte loads may
  // reach past the terminator.
  std::string text;

  // One rewrite: `length` bytes at `at` in `text` stand for `original_length` bytes at
  // `original_at` in the caller's text. In increasing order.
  struct Edit {
    std::size_t at;
    std::size_t length;
    std::size_t original_at;
    std::size_t original_length;
  };
  std::vector<Edit> edits;

  // The offset in the caller's text of byte `offset` of `text`; the start of the rewritten part
  // for an offset inside one.
  std::size_t original_offset(std::size_t offset) const;
};

// `text` must be UTF-8 without NUL bytes. Lone surrogate escapes are always rewritten; large
// numbers only when `rewrite_large_numbers`, as finding them takes a scan that knows where
// strings begin and end, which the first attempt spares.
ReaderInput make_reader_input(std::string_view text, bool rewrite_large_numbers);

// Whether a number in JSON's grammar that std::from_chars found out of range lies above the
// largest double (rather than below the smallest).
bool beyond_largest(std::string_view number);

}  // namespace tallyrun::storage
