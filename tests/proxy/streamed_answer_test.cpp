// How a streamed answer is framed for the client's HTTP version, through the real service and the
// chat route against the mock provider: chunked and saying whether the connection stays open for
// HTTP/1.1, and for HTTP/1.0, which knows no chunked coding, a body that ends with the connection.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include "proxy/metering.h"
#include "service_harness.h"
#include "store/storage.h"
#include "support/mock_provider.h"

namespace tallyrun::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

const std::string BEARER = std::string("Bearer ") + TEST_LOCAL_KEY;
const std::string FIRST =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n";
const std::string LAST =
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
    "data: [DONE]\n\n";
// Asks for usage itself, so that the usage chunk is relayed with the rest.
const std::string STREAMED_BODY =
    R"({"model":"gpt-4o","messages":[],"stream":true,"stream_options":{"include_usage":true}})";

// A client that writes its request as given and reads the answer as it arrives; each step gives
// up after 10 seconds.
class RawStreamClient {
 public:
  RawStreamClient(std::uint16_t port, const std::string& request) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (const auto error = run([&](auto handler) {
          asio::async_write(stream_, asio::buffer(request), std::move(handler));
        })) {
      throw boost::system::system_error(error, "sending the request");
    }
    if (const auto error = run([&](auto handler) {
          http::async_read_header(stream_, buffer_, parser_, std::move(handler));
        })) {
      throw boost::system::system_error(error, "reading the answer's header");
    }
  }

  const http::response<http::string_body>& answer() const { return parser_.get(); }

  // Reads until the body holds `text`; false when the answer ends, breaks or stalls first.
  bool read_until(const std::string& text) {
    while (answer().body().find(text) == std::string::npos) {
      if (parser_.is_done() || read_some())
        return false;
    }
    return true;
  }
  // Reads to the end of the answer; false when it breaks off or stalls instead.
  bool read_to_end() {
    while (!parser_.is_done()) {
      if (read_some())
        return false;
    }
    return true;
  }
  // True when the server has ended the connection and nothing is left to read. Asked without
  // waiting: once the answer has been read to the end, the end is there or will not come.
  bool closed_by_server() {
    auto& socket = stream_.socket();
    socket.non_blocking(true);
    char byte = 0;
    boost::system::error_code error;
    socket.read_some(asio::buffer(&byte, 1), error);
    return buffer_.size() == 0 && error == asio::error::eof;
  }

 private:
  boost::system::error_code read_some() {
    return run([this](auto handler) {
      http::async_read_some(stream_, buffer_, parser_, std::move(handler));
    });
  }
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
  http::response_parser<http::string_body> parser_;
};

class StreamedAnswerTest : public ServiceTest {
 protected:
  void SetUp() override {
    proxy_server::reset_metering_for_testing();
    ServiceTest::SetUp();
  }

  // A fresh provider for one call, which sends FIRST at once and LAST only once `gate` opens.
  void script_stream(const MockGate& gate) {
    mock_ = std::make_unique<MockProvider>();
    route_settings().upstream = redirected_to(mock_->base_url(), {"openai"});
    mock_->on("POST", "/v1/chat/completions",
              MockReply::streamed({FIRST, MockStep(gate, LAST)}, MockReply::End::complete, 200,
                                  {{"Content-Type", "text/event-stream"}}));
  }

  static std::string add_agent() {
    const json::object agent = storage::create_agent("bot", "openai", "sk-agent", 10.0, "total");
    return std::string(agent.at("id").as_string());
  }

  static std::size_t entries_of(const std::string& agent_id) {
    return storage::list_logs(agent_id, 10).size();
  }

  std::unique_ptr<MockProvider> mock_;
};

TEST_F(StreamedAnswerTest, Http11AnswerIsChunkedAndSaysWhetherTheConnectionStays) {
  const struct {
    const char* label;
    HeaderPairs headers;
    std::string connection;
  } cases[] = {
      {"kept", {{"Authorization", BEARER}}, "keep-alive"},
      {"closed at the client's request",
       {{"Authorization", BEARER}, {"Connection", "close"}},
       "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MockGate gate;
    script_stream(gate);
    const std::string agent = add_agent();
    const auto stream =
        open_stream({"POST", "/proxy/" + agent + "/v1/chat/completions", c.headers, STREAMED_BODY});
    EXPECT_EQ(stream->status(), 200u);
    EXPECT_EQ(stream->header("Connection"), c.connection);
    EXPECT_EQ(stream->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(stream->header("Content-Length"), "");
    ASSERT_TRUE(stream->read_until(FIRST));
    gate.open();
    ASSERT_TRUE(stream->read_to_end());
    EXPECT_EQ(stream->body(), FIRST + LAST);
  }
}

TEST_F(StreamedAnswerTest, Http10AnswerIsUnframedAndEndsWithTheConnection) {
  // Whatever the client asks for: without a chunked coding, only the close can end the body.
  for (const std::string asked : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(asked.empty() ? "plain" : "asking to keep the connection");
    MockGate gate;
    script_stream(gate);
    const std::string agent = add_agent();
    RawStreamClient client(
        port(), "POST /proxy/" + agent +
                    "/v1/chat/completions HTTP/1.0\r\n"
                    "Host: 127.0.0.1\r\nAuthorization: " +
                    BEARER + "\r\n" + asked + "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(STREAMED_BODY.size()) + "\r\n\r\n" + STREAMED_BODY);
    const auto& answer = client.answer();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.version(), 10u);
    EXPECT_EQ(std::string(answer[http::field::connection]), "close");
    EXPECT_EQ(answer.count(http::field::transfer_encoding), 0u);
    EXPECT_EQ(answer.count(http::field::content_length), 0u);
    EXPECT_EQ(std::string(answer[http::field::content_type]), "text/event-stream; charset=utf-8");

    // The first line arrives while the provider still holds back the rest.
    ASSERT_TRUE(client.read_until(FIRST));
    gate.open();
    ASSERT_TRUE(client.read_to_end());
    EXPECT_EQ(answer.body(), FIRST + LAST);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(entries_of(agent), 1u);  // metered before the end reached the client
  }
}

}  // namespace
}  // namespace tallyrun::testing
