#pragma once
// White space as the store and its callers know it in text a user typed or pasted: the ASCII
// white space and separator controls, and the Unicode white space (no-break space, the em space,
// the ideographic space, ...), each as its UTF-8 bytes.

#include <array>
#include <string_view>

namespace tallyrun::storage {

// clang-format off
inline constexpr std::array<std::string_view, 29> BLANKS = {
    " ", "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", "\xc2\x85", "\xc2\xa0",
    "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
// clang-format on

// `text` without the BLANKS at either end; the result views `text`. Bytes that are not valid
// UTF-8 are never blank.
std::string_view trim_blanks(std::string_view text);

// True when `text` is empty or holds only BLANKS; the same as trim_blanks(text).empty().
bool is_blank(std::string_view text);

}  // namespace tallyrun::storage
