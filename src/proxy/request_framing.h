#pragma once
// Where a request's body ends must be beyond doubt: a request whose framing two readers could
// take differently (this server and a proxy or cache in front of it) lets a client hide a second
// request inside the first one's body. Such a request is refused (400) and its connection closed,
// since whatever follows it on the connection cannot be told apart from its body.

#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

namespace tallyrun::proxy_server {

// A request header read whole is soundly framed when it has at most one Host header, and, if it
// has a Transfer-Encoding, exactly one whose value is "chunked" (any case) and no Content-Length.
// Conflicting Content-Length values are the parser's to find (see below).
bool has_sound_framing(const boost::beast::http::fields& header);

// The errors with which the header parser itself refuses unsound framing: a malformed or
// conflicting Content-Length, a repeated chunked coding, or both framings together.
bool is_framing_error(const boost::system::error_code& error);

}  // namespace tallyrun::proxy_server
