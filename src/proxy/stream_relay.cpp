#include "proxy/stream_relay.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/system/system_error.hpp>

#include "proxy/reply_text.h"
#include "proxy/upstream_routing.h"
#include "store/utf8.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;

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

// One watch on the client for the whole stream (not one per line, which would cost a task and a
// cancelled read for every line): when the client goes, it cancels the upstream operation in
// progress, and the pump, seeing `gone`, stops.
struct ClientWatch {
  explicit ClientWatch(const asio::any_io_executor& executor)
      : finished(executor, asio::steady_timer::time_point::max()) {}
  bool gone = false;
  bool done = false;
  bool stopping = false;
  asio::cancellation_signal stop;
  asio::steady_timer finished;  // cancelled once the watch has completed
};

// `client` and `upstream` must stay valid until stop_watch() has returned.
std::shared_ptr<ClientWatch> start_watch(const asio::any_io_executor& executor,
                                         ClientConnection& client, UpstreamClient& upstream) {
  auto watch = std::make_shared<ClientWatch>(executor);
  auto on_end = [watch, &upstream](std::exception_ptr) {
    watch->done = true;
    if (!watch->stopping) {
      watch->gone = true;
      upstream.cancel();
    }
    watch->finished.cancel();
  };
  asio::co_spawn(executor, client.wait_until_gone(),
                 asio::bind_cancellation_slot(watch->stop.slot(), std::move(on_end)));
  return watch;
}

// Ends the watch and waits until it has. Call with the task's throw_if_cancelled setting off.
asio::awaitable<void> stop_watch(ClientWatch& watch) {
  watch.stopping = true;
  if (watch.done)
    co_return;
  watch.stop.emit(asio::cancellation_type::terminal);
  std::ignore = co_await watch.finished.async_wait(asio::as_tuple(asio::use_awaitable));
}

// How the line pump stopped, when it did not throw.
struct PumpEnd {
  enum class Kind { body_ended, client_gone, upstream_failed } kind;
  std::string failure;  // for upstream_failed
};

// Passes lines from `upstream` to `client` until one side ends. Every exit but a throw says why.
asio::awaitable<PumpEnd> pump_lines(UpstreamClient& upstream, const HeaderList& upstream_headers,
                                    ClientConnection& client, const LineFilter& relay,
                                    const LineObserver& on_line, const ClientWatch& watch) {
  http::response<http::empty_body> header = event_stream_header(upstream_headers);
  if (!co_await client.start_stream(std::move(header)))
    co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
  const Charset charset = declared_charset(upstream_headers);
  std::string read_lines;  // every line of one read, each with "\n"
  std::string out;         // the ones that go out
  for (;;) {
    if (watch.gone)
      co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
    std::optional<UpstreamResult<std::optional<std::string_view>>> next;
    try {
      next.emplace(co_await upstream.read_line());
    } catch (const boost::system::system_error&) {
      // The watch cancelled the read: the upstream is fit only for closing, which is all that
      // follows.
      if (watch.gone)
        co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
      throw;
    }
    auto& read = *next;
    if (!read)
      co_return PumpEnd{PumpEnd::Kind::upstream_failed, read.error().message};
    if (!*read)
      co_return PumpEnd{PumpEnd::Kind::body_ended, {}};
    // The lines that came in the same read go out in one write: an event and the blank line that
    // ends it reach the client together.
    read_lines.clear();
    out.clear();
    for (std::optional<std::string_view> raw = **read; raw; raw = upstream.buffered_line()) {
      const std::size_t start = read_lines.size();
      if (charset == Charset::utf8 && storage::find_invalid_utf8(*raw) == std::string_view::npos) {
        read_lines.append(*raw);
      } else {
        read_lines.append(decode_text(*raw, charset, Undecodable::replace));
      }
      const std::string_view line = std::string_view(read_lines).substr(start);
      if (!relay || relay(line)) {
        out.append(line);
        out.push_back('\n');
      }
      read_lines.push_back('\n');
    }
    bool sent = true;
    if (!out.empty())
      sent = co_await client.send_chunk(out);
    // Read from the provider, so billed by it: observed even when the client is gone or the line
    // was left out. A line holds no line end, so the text splits back into the lines it was made
    // of.
    for (std::string_view rest = read_lines; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      on_line(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    if (!sent)
      co_return PumpEnd{PumpEnd::Kind::client_gone, {}};
  }
}

}  // namespace

asio::awaitable<void> relay_stream(UpstreamClient& upstream, const HeaderList& upstream_headers,
                                   ClientConnection& client, StoreExecutor store, LineFilter relay,
                                   LineObserver on_line, RelayEndStep end_step) {
  std::optional<PumpEnd> ended;
  std::exception_ptr failure;
  const std::shared_ptr<ClientWatch> watch =
      start_watch(co_await asio::this_coro::executor, client, upstream);
  try {
    ended = co_await pump_lines(upstream, upstream_headers, client, relay, on_line, *watch);
  } catch (...) {
    failure = std::current_exception();
  }

  // A cancelled task could not even start awaiting the end step or the close with this setting on.
  const bool was_throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await stop_watch(*watch);

  // The end step, on the store workers: once posted it runs to completion, and a cancellation
  // reaches this task only afterwards, so nothing can come between the relay's end and its
  // metering.
  const RelayEnd how = !failure && ended && ended->kind == PumpEnd::Kind::body_ended
                           ? RelayEnd::complete
                           : RelayEnd::cut;
  auto run_end_step = [&end_step, how] { end_step(how); };
  std::exception_ptr end_failure;
  try {
    co_await on_store(store, std::move(run_end_step));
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
