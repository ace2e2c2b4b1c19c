#pragma once
// Provider reply bodies read as text: the charset a reply declares, decoding to UTF-8, and the
// {"error": text} answers the forwarding routes give for a reply that is not JSON.

#include <cstddef>
#include <string>
#include <string_view>

#include "proxy/http_frame.h"
#include "proxy/upstream_types.h"

namespace tallyrun::proxy_server {

enum class Charset { utf8, ascii, latin1, windows1252 };

// The charset a Content-Type value declares; UTF-8 when it declares none or one not known here.
Charset declared_charset(std::string_view content_type);
// The same for the first Content-Type header of `headers` (UTF-8 without one).
Charset declared_charset(const HeaderList& headers);

enum class Undecodable {
  replace,  // each undecodable sequence stands for one U+FFFD
  drop,     // undecodable sequences are left out
};

// At most `max_chars` characters of `bytes` read in `charset`, as UTF-8.
std::string decode_text(std::string_view bytes, Charset charset, Undecodable undecodable,
                        std::size_t max_chars = std::string::npos);

// How much of a reply that is not JSON the client is shown, in characters.
inline constexpr std::size_t ERROR_TEXT_CHARS = 500;

// A plain call's reply that is not JSON, as the client's answer: {"error": its first 500
// characters in its declared charset, undecodable bytes replaced}, with its status when that is
// 400 or more, else 502. No provider header goes back.
Response text_error_answer(const UpstreamReply& reply);

}  // namespace tallyrun::proxy_server
