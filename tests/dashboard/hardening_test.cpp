// Every answer the dashboard sends carries its hardening headers, the refusals its serving loop
// gives itself included; and an answer to HEAD tells the page's length without sending it.

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "dashboard_harness.h"

namespace tallyrun::testing {
namespace {

// Sends `request` on a fresh connection and reads until the server closes it.
std::string exchange(std::uint16_t port, const std::string& request) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  char buffer[4096];
  while (!error) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
    answer.append(buffer, n);
  }
  return answer;
}

class HardeningTest : public DashboardTest {};

TEST_F(HardeningTest, EveryAnswerIsHardened) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string with_token =
      "Cookie: " + cookie() + "\r\nX-Tallyrun-Token: " + token() + "\r\n";
  const std::string closing = "Connection: close\r\n";
  const struct {
    const char* label;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"page", "GET / HTTP/1.1\r\n" + host + closing + "\r\n", "HTTP/1.1 200"},
      {"API answer", "GET /api/overview HTTP/1.1\r\n" + host + with_token + closing + "\r\n",
       "HTTP/1.1 200"},
      {"unknown path", "GET /nowhere HTTP/1.1\r\n" + host + closing + "\r\n", "HTTP/1.1 404"},
      {"wrong method", "GET /api/pause-all HTTP/1.1\r\n" + host + closing + "\r\n", "HTTP/1.1 405"},
      {"untrusted host", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + closing + "\r\n",
       "HTTP/1.1 400"},
      {"missing token", "POST /api/pause-all HTTP/1.1\r\n" + host + closing + "\r\n",
       "HTTP/1.1 403"},
      {"body over the limit",
       "POST /api/pricing HTTP/1.1\r\n" + host + with_token + "Content-Length: 2000000\r\n\r\n{",
       "HTTP/1.1 413"},
      {"unsound framing",
       "POST /api/pricing HTTP/1.1\r\n" + host + with_token +
           "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer = exchange(port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    for (const char* header :
         {"\r\nCache-Control: no-store\r\n", "\r\nX-Content-Type-Options: nosniff\r\n",
          "\r\nX-Frame-Options: DENY\r\n", "\r\nReferrer-Policy: no-referrer\r\n"}) {
      EXPECT_NE(answer.find(header), std::string::npos) << header;
    }
  }
}

TEST_F(HardeningTest, HeadTellsThePagesLengthWithoutTheBody) {
  const std::string answer =
      exchange(port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const std::string page = http_request(port(), "GET", "/").body;  // the token in it included
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

}  // namespace
}  // namespace tallyrun::testing
