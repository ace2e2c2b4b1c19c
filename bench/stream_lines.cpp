// Line latency of streamed chat calls against bench/mock_upstream.py, straight or through a proxy:
// the "lines" measurement of bench/stream_client.py, in one Asio thread, so that the client's own
// delays stay in the tens of microseconds rather than set the tail being measured. Each line the
// mock sends carries its send time (CLOCK_MONOTONIC, "sent_ns=<n>"); a line's latency is the time
// of the read that completed it minus that.
//
//   stream_lines URL AUTH STREAMS SECONDS
//
// STREAMS calls at once (20 lines 100 ms apart each), each followed by the next until SECONDS are
// up; starts staggered over the first second, so that calls end (and are metered) while others
// are mid-stream. Prints one JSON line: p50/p90/p99 in microseconds, lines, calls, failed.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds CALL_DEADLINE{10};

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

Target parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
          std::string(url.substr(slash))};
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Results {
  std::vector<double> latencies_us;
  int calls = 0;
  int failed = 0;
};

// Scans the complete lines of `pending` for send times; keeps the incomplete rest. Returns whether
// the last event, "data: [DONE]", was among them.
bool take_lines(std::string& pending, std::int64_t arrived_ns, Results& results) {
  bool done = false;
  constexpr std::string_view marker = "sent_ns=";
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(pending.data() + start, end - start);
    done |= line.starts_with("data: [DONE]");
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos)
      continue;
    std::int64_t sent_ns = 0;
    const char* digits = line.data() + at + marker.size();
    if (std::from_chars(digits, line.data() + line.size(), sent_ns).ec == std::errc())
      results.latencies_us.push_back(static_cast<double>(arrived_ns - sent_ns) / 1000.0);
  }
  pending.erase(0, start);
  return done;
}

asio::awaitable<void> one_call(const Target& target, const std::string& request, Results& results) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  tcp::resolver resolver(executor);
  const auto endpoints =
      co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string pending;
  bool status_checked = false;
  bool done = false;
  char buffer[16384];
  for (;;) {
    auto [error, read] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof)
      break;  // closed: the end of a body without chunked framing
    if (error)
      throw boost::system::system_error(error);
    const std::int64_t arrived = monotonic_ns();
    pending.append(buffer, read);
    if (!status_checked && pending.find('\n') != std::string::npos) {
      if (pending.find(" 200 ") > pending.find('\n'))
        throw std::runtime_error("the call was not answered 200");
      status_checked = true;
    }
    // Chunked: the last chunk, "0" and an empty line, follows the last event.
    // `pending` starts at the start of a line.
    const bool last_chunk =
        pending.starts_with("0\r\n\r\n") || pending.find("\n0\r\n\r\n") != std::string::npos;
    done |= take_lines(pending, arrived, results);
    if (done && last_chunk)
      break;
  }
  if (!status_checked || !done)
    throw std::runtime_error("the call ended before its last event");
}

asio::awaitable<void> worker(const Target& target, const std::string& request, int index,
                             int streams, std::chrono::steady_clock::time_point deadline,
                             Results& results) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(std::chrono::milliseconds(1000 * index / streams));
  co_await pause.async_wait(asio::use_awaitable);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    try {
      co_await one_call(target, request, results);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      ++results.calls;
      continue;
    }
    ++results.failed;
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty())
    return 0;
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p / 100));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stream_lines URL AUTH STREAMS SECONDS\n");
    return 2;
  }
  const Target target = parse_url(argv[1]);
  const std::string auth = argv[2];
  const int streams = std::stoi(argv[3]);
  const double seconds = std::stod(argv[4]);
  const std::string body =
      R"({"model":"gpt-4o-mini","stream":true,"bench_lines":20,"bench_interval_ms":100,)"
      R"("messages":[{"role":"user","content":"Count."}]})";
  const std::string request =
      "POST " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" + target.port +
      "\r\nAuthorization: " + auth +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;

  asio::io_context context(1);
  Results results;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  asio::steady_timer cutoff(context, deadline + 2 * CALL_DEADLINE);
  int finished_workers = 0;
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(context, worker(target, request, i, streams, deadline, results),
                   [&](std::exception_ptr) {
                     if (++finished_workers == streams)
                       cutoff.cancel();
                   });
  }
  // Calls still open well past the end are stopped and counted as failed.
  cutoff.async_wait([&](boost::system::error_code error) {
    if (error)
      return;  // every worker finished
    results.failed += streams - finished_workers;
    context.stop();
  });
  context.run();
  const std::size_t lines = results.latencies_us.size();
  const double p50 = percentile(results.latencies_us, 50);
  const double p90 = percentile(results.latencies_us, 90);
  const double p99 = percentile(results.latencies_us, 99);
  std::printf(
      R"({"p50_us": %.1f, "p90_us": %.1f, "p99_us": %.1f, "lines": %zu, "calls": %d, "failed": %d})"
      "\n",
      p50, p90, p99, lines, results.calls, results.failed);
  return 0;
}
