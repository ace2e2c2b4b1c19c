#include "proxy/stream_relay.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "proxy/reply_text.h"
#include "proxy/upstream_routing.h"
#include "store/utf8.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

http::response<http::empty_body> event_stream_header(const HeaderList& upstream_headers) {
  http::response<http::empty_body> header{http::status::ok, 11};
  header.set(http::field::content_type, "text/event-stream; charset=utf-8");
  header.set(http::field::cache_control, "no-cache");
  header.set(http::field::connection, "keep-alive");
  header.set("X-Accel-Buffering", "no");
  for (const auto& [name, value] : relay_headers(upstream_headers))
    header.insert(name, value);
  return header;
}

// How the line pump stopped, when it did not throw.
struct PumpEnd {
  enum class Kind { body_ended, client_gone, upstream_failed } kind;
  std::string failure;  // for upstream_failed
};

// Passes lines from `upstream` to `client` until one side ends. Every exit but a throw says why.
asio::awaitable<PumpEnd> pump_lines(UpstreamClient& upstream, const HeaderList& upstream_headers,
                                    ClientConnection& client, const LineObserver& on_line) {
  http::response<http::empty_body> header = event_stream_header(upstream_headers);
  if (!co_await client.start_stream(std::move(header)))
    co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
  const Charset charset = declared_charset(upstream_headers);
  std::string out;
  for (;;) {
    // The watch completes only when the client has gone; the read is then cancelled and the
    // upstream is fit only for closing, which is all that follows.
    auto next = co_await (client.wait_until_gone() || upstream.read_line());
    if (next.index() == 0)
      co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
    auto& read = std::get<1>(next);
    if (!read)
      co_return PumpEnd{PumpEnd::Kind::upstream_failed, read.error().message};
    if (!*read)
      co_return PumpEnd{PumpEnd::Kind::body_ended, {}};
    const std::string_view raw = **read;
    if (charset == Charset::utf8 && storage::find_invalid_utf8(raw) == std::string_view::npos) {
      out.assign(raw);
    } else {
      out = decode_text(raw, charset, Undecodable::replace);
    }
    out.push_back('\n');
    const bool sent = co_await client.send_chunk(out);
    out.pop_back();
    // Read from the provider, so billed by it: observed even when the client is gone.
    on_line(out);
    if (!sent)
      co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
  }
}

}  // namespace

asio::awaitable<void> relay_stream(UpstreamClient& upstream, const HeaderList& upstream_headers,
                                   ClientConnection& client, StoreExecutor store,
                                   LineObserver on_line, RelayEndStep end_step) {
  std::optional<PumpEnd> ended;
  std::exception_ptr failure;
  try {
    ended = co_await pump_lines(upstream, upstream_headers, client, on_line);
  } catch (...) {
    failure = std::current_exception();
  }

  // A cancelled task could not even start awaiting the end step or the close with this setting on.
  const bool was_throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  // The end step, on the store workers: once posted it runs to completion, and a cancellation
  // reaches this task only afterwards, so nothing can come between the relay's end and its
  // metering.
  std::exception_ptr end_failure;
  try {
    co_await on_store(store, std::move(end_step));
  } catch (...) {
    end_failure = std::current_exception();
  }
  std::exception_ptr cancelled;
  try {
    // Closes under cancellation too, and then passes the cancellation on.
    co_await close_upstream(upstream);
  } catch (...) {
    cancelled = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(was_throwing);
  if (cancelled)
    std::rethrow_exception(cancelled);

  if (failure)
    std::rethrow_exception(failure);
  if (end_failure)
    std::rethrow_exception(end_failure);
  switch (ended->kind) {
    case PumpEnd::Kind::body_ended:
      // A client that goes away now has had every line; there is nothing left to tell it.
      co_await client.end_stream();
      break;
    case PumpEnd::Kind::client_gone:
      break;
    case PumpEnd::Kind::upstream_failed:
      throw StreamBrokenOff("the provider's stream broke off: " + ended->failure);
  }
}

}  // namespace tallyrun::proxy_server
