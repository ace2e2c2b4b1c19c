#pragma once
// The relay of a streamed upstream answer to the client: server-sent-event lines passed on one by
// one as they arrive, a per-line observer that reads them for metering, and an end step that
// meters whatever was seen before the upstream is closed, however the relay ends.

#include <functional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/client_connection.h"
#include "proxy/http_frame.h"
#include "proxy/store_calls.h"
#include "proxy/upstream_client.h"

namespace tallyrun::proxy_server {

// The upstream failed in mid-stream; what() is the UpstreamError's text (no secrets, no query).
class StreamBrokenOff : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with each line, without its end, before it is sent: whether the line goes out to the
// client (true) or is left out of the answer (false). Asked once per line, in order, empty lines
// included; a line left out is still observed. The filter is responsible for leaving the answer a
// well-formed event stream (e.g. also leaving out the blank line that ended an event it emptied).
// The view is valid for the call only. Should not throw: a throw ends the relay as a failure
// (after the end step and the close), before the lines read with that line are sent.
using LineFilter = std::function<bool(std::string_view line)>;

// Called with each line, without its end, right after the line (with "\n") has been passed to the
// client, also when that failed because the client is gone (the provider has produced the line
// all the same) and when the filter left it out; empty lines included. The view is valid for the
// call only. Should not throw: a throw ends the relay as a failure (after the end step and the
// close).
using LineObserver = std::function<void(std::string_view line)>;

// How a relay ended, as its end step is told: the provider's body came to its end, or anything
// else (the client gone, the upstream broken off or timed out, a throw, a cancellation).
enum class RelayEnd { complete, cut };

// Run exactly once when the relay ends, on the store workers, before the upstream is closed: the
// metering step. A throw does not stop the close; it is passed on afterwards.
using RelayEndStep = std::function<void(RelayEnd how)>;

// Relays the body of `upstream`, which open() has answered with `upstream_headers` and a status
// the caller has accepted, to `client` as a streamed answer: status 200, "text/event-stream;
// charset=utf-8", Cache-Control "no-cache", Connection "keep-alive" (or "close", when the
// connection ends with the answer: ClientConnection::start_stream), X-Accel-Buffering "no", then
// the headers that relay_headers(upstream_headers) passes back. Each upstream line that `relay`
// lets through reaches the client with an LF end (whatever its end upstream, CR LF and CR
// included), as soon as it has been read and before `on_line` sees it; the lines of one read that
// go out go out in one write (none when `relay` left them all out). An empty `relay` lets every
// line through. Lines are passed on as they are, except that text in a
// declared charset other than UTF-8, and invalid UTF-8, are passed on (and observed) as UTF-8,
// undecodable bytes replaced by U+FFFD.
//
// While waiting on the upstream the relay also watches the client, so a client that goes away is
// noticed at once, not at the next write. Whatever ends the relay (the last line, an upstream
// failure or read deadline, the client gone while waiting or while writing, a throw, a
// cancellation), `end_step` runs first, to completion, on `store` (a cancellation waits for it;
// nothing else is awaited before it starts), then the upstream is closed (close_upstream), and
// only then does the relay return or throw:
//   - the upstream body ended: the answer is ended properly, and the relay returns;
//   - the client is gone: the relay returns (the connection will not be reused);
//   - reading the upstream failed: the relay throws StreamBrokenOff with the failure's text after
//     the close, so that the service cuts the answer off instead of ending it;
//   - `end_step` threw, or something else did: that exception, after the close;
//   - the task was cancelled: operation_aborted, after the end step and the close.
//
// `upstream` and `client` must outlive the call; `upstream` is closed when it returns or throws.
// `on_line` and `end_step` must be non-empty. Pass them as named objects (std::move them in): g++
// 12 miscompiles a temporary built inside a co_await expression and passed by value to a coroutine.
boost::asio::awaitable<void> relay_stream(UpstreamClient& upstream,
                                          const HeaderList& upstream_headers,
                                          ClientConnection& client, StoreExecutor store,
                                          LineFilter relay, LineObserver on_line,
                                          RelayEndStep end_step);

}  // namespace tallyrun::proxy_server
