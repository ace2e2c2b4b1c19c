// Request smuggling against both real servers, the proxy and the dashboard child: a request whose
// framing is unsound is refused and its connection closed, so the bytes a lenient reader would
// take for its body, here a DELETE of an agent, are never served as a request of their own.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dashboard_harness.h"
#include "proxy/local_access_key.h"
#include "running_proxy.h"
#include "store/storage.h"

namespace tallyrun::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* LOCAL_KEY = "trk_smuggling-test-key";

// Sends `bytes` on a fresh connection and reads until the server closes it.
std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(bytes));
  std::string answer;
  boost::system::error_code error;
  asio::read(socket, asio::dynamic_buffer(answer), error);  // to the end: eof or reset
  return answer;
}

unsigned count_answers(const std::string& text) {
  unsigned count = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

class SmugglingTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    proxy_server::set_local_api_key(LOCAL_KEY);
  }
};

TEST_F(SmugglingTest, UnsoundFramingIsRefusedOnBothServersAndTheHiddenRequestNeverRuns) {
  const RunningProxy proxy;
  struct Server {
    const char* name;
    std::uint16_t port;
    std::string key_headers;    // what a keyed request of that server carries
    std::string delete_prefix;  // the path the hidden DELETE goes to, before the agent id
  };
  const std::string token_headers_text =
      "Cookie: " + cookie() + "\r\nX-Tallyrun-Token: " + token() + "\r\n";
  const std::vector<Server> servers = {
      {"proxy", proxy.port(), std::string("x-api-key: ") + LOCAL_KEY + "\r\n", "/agents/"},
      {"dashboard", port(), token_headers_text, "/api/agents/"},
  };
  // Each framing a lenient reader would take as "no body" or as a shorter one.
  const std::vector<std::pair<const char*, std::string>> framings = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n"},
      {"compressed", "Transfer-Encoding: gzip\r\n"},
      {"length and chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 120\r\n"},
      {"two hosts", "Host: 127.0.0.1\r\nContent-Length: 0\r\n"},
  };

  for (const Server& server : servers) {
    for (const auto& [label, framing] : framings) {
      SCOPED_TRACE(std::string(server.name) + ": " + label);
      const std::string id =
          std::string(storage::create_agent("kept", "openai", "sk-x", 5.0).at("id").as_string());
      const std::string hidden = "DELETE " + server.delete_prefix + id +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server.key_headers +
                                 "Content-Length: 0\r\n\r\n";
      const std::string outer = "POST " + server.delete_prefix +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server.key_headers + framing +
                                "\r\n" + hidden;

      const std::string answer = exchange_raw(server.port, outer);
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
      EXPECT_EQ(count_answers(answer), 1u) << answer;
      EXPECT_TRUE(storage::get_agent(id).has_value());
    }
  }
}

}  // namespace
}  // namespace tallyrun::testing
