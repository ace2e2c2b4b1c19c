// The serving loop both servers run on each connection, with a handler of the test's own:
// keep-alive, the refusals the loop gives itself, the body's deadlines, a handler's failure, and
// 100-continue.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include "proxy/client_connection.h"
#include "proxy/http_server.h"

namespace tallyrun::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using proxy_server::ClientConnection;
using proxy_server::Request;
using namespace std::chrono_literals;

constexpr std::size_t BODY_LIMIT = 1024;

// One connection to the server under test, read as it arrives; every step gives up after 10
// seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  void send(const std::string& bytes) {
    const auto error = run(
        [&](auto handler) { asio::async_write(stream_, asio::buffer(bytes), std::move(handler)); });
    if (error)
      throw boost::system::system_error(error, "sending");
  }

  // The next answer whole; an interim one (100 Continue) counts as an answer of its own.
  http::response<http::string_body> read_answer() {
    http::response_parser<http::string_body> parser;
    const auto error =
        run([&](auto handler) { http::async_read(stream_, buffer_, parser, std::move(handler)); });
    if (error)
      throw boost::system::system_error(error, "reading an answer");
    return parser.release();
  }

  // Reads an answer's header, then its body until the connection ends: the error that ended it.
  boost::system::error_code read_cut_answer(unsigned& status) {
    http::response_parser<http::string_body> parser;
    auto error = run([&](auto handler) {
      http::async_read_header(stream_, buffer_, parser, std::move(handler));
    });
    status = parser.get().result_int();
    if (!error)
      error = run(
          [&](auto handler) { http::async_read(stream_, buffer_, parser, std::move(handler)); });
    return error;
  }

  // True when the server closed the connection with nothing more to read.
  bool closed_by_server() {
    if (buffer_.size() > 0)
      return false;
    char byte = 0;
    const auto error = run(
        [&](auto handler) { stream_.async_read_some(asio::buffer(&byte, 1), std::move(handler)); });
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

 private:
  template <typename Start>
  boost::system::error_code run(Start start) {
    boost::system::error_code result;
    stream_.expires_after(std::chrono::seconds(10));
    start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
    context_.restart();
    context_.run();
    return result;
  }

  asio::io_context context_;
  beast::tcp_stream stream_{context_};
  beast::flat_buffer buffer_;
};

std::string post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string detail_of(const http::response<http::string_body>& answer) {
  return std::string(json::parse(answer.body()).at("detail").as_string());
}

class HttpServingTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  static proxy_server::ClientLimits test_limits() {
    return {.body_limit = BODY_LIMIT,
            .header_deadline = 10s,
            .body_deadline = 10s,
            .body_idle_deadline = 10s,
            .write_deadline = 10s};
  }

  // Serves with the test's handler: "/echo" answers 200 with the request's body, "/throw" fails
  // before answering, "/throw-after" fails once its streamed answer has begun. Every answer is
  // finished with an "X-Finished" header, as a server's hardening would be.
  void start(proxy_server::ServingSettings serving,
             const proxy_server::ClientLimits& limits = test_limits()) {
    serving.limits = limits;
    serving.finish = [](http::fields& fields) { fields.set("X-Finished", "yes"); };
    serving.handler = [this](const Request& request, ClientConnection& client) {
      return handle(request, client);
    };
    server_ = std::make_unique<proxy_server::HttpServer>(
        proxy_server::HttpServerSettings{.address = "127.0.0.1", .max_connections = 8},
        std::move(serving));
    thread_ = std::thread([this] { server_->run(); });
  }
  void stop() {
    if (!server_)
      return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }
  int handled() const { return handled_; }

 private:
  asio::awaitable<void> handle(const Request& request, ClientConnection& client) {
    ++handled_;
    if (request.target() == "/throw")
      throw std::runtime_error("handler failed before answering");
    if (request.target() == "/throw-after") {
      http::response<http::empty_body> header{http::status::ok, 11};
      co_await client.start_stream(std::move(header));
      const std::string_view partial = "partial";
      co_await client.send_chunk(partial);
      throw std::runtime_error("handler failed while answering");
    }
    proxy_server::Response answer{http::status::ok, 11};
    answer.set(http::field::content_type, "text/plain");
    answer.body() = request.body();
    co_await client.send(std::move(answer));
  }

  std::unique_ptr<proxy_server::HttpServer> server_;
  std::thread thread_;
  std::atomic<int> handled_{0};
};

TEST_F(HttpServingTest, KeepsServingOneConnectionUntilTheClientAsksToClose) {
  start({});
  RawClient client(port());
  // Two requests in one write: the second waits in the buffer while the first is answered.
  client.send(post("/echo", "first") + post("/echo", "second"));
  for (const std::string expected : {"first", "second"}) {
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), expected);
    EXPECT_TRUE(answer.keep_alive());
    EXPECT_EQ(answer["X-Finished"], "yes");
  }
  client.send(post("/echo", "third", "Connection: close\r\n"));
  const auto last = client.read_answer();
  EXPECT_EQ(last.body(), "third");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(handled(), 3);
}

TEST_F(HttpServingTest, RefusesBadFramingAndOverLongBodiesAndCloses) {
  start({});
  const std::string too_long(BODY_LIMIT + 1, 'x');
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* label;
    std::string request;
    unsigned status;
    std::string detail;
  } cases[] = {
      {"declared length over the limit",
       head + "Content-Length: " + std::to_string(too_long.size()) + "\r\n\r\n", 413,
       "Request body too large"},
      {"chunked body over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + too_long.substr(0, 0x400) +
           "\r\n10\r\n" + too_long.substr(0, 0x10) + "\r\n0\r\n\r\n",
       413, "Request body too large"},
      {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n{}", 400,
       "Invalid request framing"},
      {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n{}", 400,
       "Invalid request framing"},
      {"unknown coding before chunked",
       head + "Transfer-Encoding: x-custom, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       "Invalid request framing"},
      {"chunked twice",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "Invalid request framing"},
      {"empty coding", head + "Transfer-Encoding: \r\nContent-Length: 2\r\n\r\n{}", 400,
       "Invalid request framing"},
      {"conflicting lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "Invalid request framing"},
      {"length then chunked",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "Invalid request framing"},
      {"chunked then length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
       "Invalid request framing"},
      {"unknown coding then length",
       head + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 400,
       "Invalid request framing"},
      {"two hosts", head + "Host: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 400,
       "Invalid request framing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(port());
    client.send(c.request);
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(detail_of(answer), c.detail);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_EQ(answer["X-Finished"], "yes");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(handled(), 0);

  // Sound framings that look alike are served.
  const struct {
    const char* label;
    std::string request;
  } sound[] = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"chunked in capitals", head + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"one length twice", head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const auto& c : sound) {
    SCOPED_TRACE(c.label);
    RawClient client(port());
    client.send(c.request);
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), "{}");
  }
}

TEST_F(HttpServingTest, BodyThatStopsComingInIsCutAtTheIdleDeadline) {
  // Every case sends `pieces` pieces of 10 bytes of a 100-byte body, one each `pause`. The
  // client waits at most 10 seconds for the end, so a cut it sees under a 60-second body
  // deadline comes from the idle deadline.
  const struct {
    const char* label;
    std::chrono::milliseconds body_deadline;
    int pieces;
    std::chrono::milliseconds pause;
    bool read_whole;
  } cases[] = {
      {"stalled after its first piece", 60s, 1, 0ms, false},
      {"slow and steady, for longer than the idle deadline", 60s, 10, 150ms, true},
      {"steady, for longer than the body deadline", 1s, 10, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    proxy_server::ClientLimits limits = test_limits();
    limits.body_deadline = c.body_deadline;
    limits.body_idle_deadline = 1s;
    start({}, limits);
    const int handled_before = handled();
    RawClient client(port());
    const std::string piece(10, 'x');
    client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
    try {
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(c.pause);
        client.send(piece);
      }
    } catch (const boost::system::system_error&) {
      EXPECT_FALSE(c.read_whole) << "cut off while sending";  // the server has closed
    }
    if (c.read_whole) {
      const auto answer = client.read_answer();
      EXPECT_EQ(answer.result_int(), 200u);
      EXPECT_EQ(answer.body(), std::string(100, 'x'));
    } else {
      EXPECT_TRUE(client.closed_by_server());
      EXPECT_EQ(handled(), handled_before);
    }
    stop();
  }
}

TEST_F(HttpServingTest, HandlerFailureBeforeAnsweringGets500InTheErrorForm) {
  for (const bool keep_alive_after_failure : {false, true}) {
    SCOPED_TRACE(keep_alive_after_failure ? "kept open" : "closed");
    start({.keep_alive_after_failure = keep_alive_after_failure});
    RawClient client(port());
    client.send(post("/throw", "") + post("/echo", "next"));
    const auto failed = client.read_answer();
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(detail_of(failed), "Internal Server Error");
    EXPECT_EQ(failed["X-Finished"], "yes");
    EXPECT_EQ(failed.keep_alive(), keep_alive_after_failure);
    if (keep_alive_after_failure) {
      EXPECT_EQ(client.read_answer().body(), "next");
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
    stop();
  }
}

TEST_F(HttpServingTest, HandlerFailureAfterItsAnswerBeganCutsTheAnswerOff) {
  start({.keep_alive_after_failure = true});
  RawClient client(port());
  client.send(post("/throw-after", "") + post("/echo", "never"));
  unsigned status = 0;
  const auto error = client.read_cut_answer(status);
  EXPECT_EQ(status, 200u);
  // The chunked body breaks off: no 500 is tacked on and the next request is not served.
  EXPECT_EQ(error, http::error::partial_message);
  EXPECT_EQ(handled(), 1);
}

TEST_F(HttpServingTest, AsksForTheBodyOnlyWhenSetToAndTheClientExpectsIt) {
  const std::string expecting =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  {
    SCOPED_TRACE("answered");
    start({.answer_continue = true});
    RawClient client(port());
    client.send(expecting);  // the body only once told to go on
    EXPECT_EQ(client.read_answer().result_int(), 100u);
    client.send("body");
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), "body");
    stop();
  }
  {
    SCOPED_TRACE("not answered");
    start({.answer_continue = false});
    RawClient client(port());
    // Sent whole, as a client does once it tires of waiting: the first answer is the final one.
    client.send(expecting + "body");
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), "body");
  }
}

}  // namespace
}  // namespace tallyrun::testing
