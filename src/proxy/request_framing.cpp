#include "proxy/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tallyrun::proxy_server {

namespace http = boost::beast::http;

bool has_sound_framing(const http::fields& header) {
  if (header.count(http::field::host) > 1)
    return false;
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last)
    return true;
  // Chunked alone is the only coding this server decodes; any other, before or after it, would
  // leave the body's end to a reader that knows it.
  return std::next(first) == last && boost::beast::iequals(first->value(), "chunked") &&
         header.count(http::field::content_length) == 0;
}

bool is_framing_error(const boost::system::error_code& error) {
  return error == http::error::bad_content_length ||
         error == http::error::multiple_content_length ||
         error == http::error::bad_transfer_encoding;
}

}  // namespace tallyrun::proxy_server
