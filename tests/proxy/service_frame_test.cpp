#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "proxy/local_access_key.h"
#include "service_harness.h"

namespace tallyrun::testing {
namespace {

namespace json = boost::json;

using FrameTest = ServiceTest;

TEST_F(FrameTest, HostRuleAdmitsOnlyLoopbackNames) {
  const std::string port_text = std::to_string(port());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:" + port_text, true},
      {"localhost:" + port_text, true},
      {"localhost", true},
      {"192.168.1.5:" + port_text, false},
      {"localhost.example.com", false},
      {"evil.example:" + port_text, false},
      {"[::1]:" + port_text, false},
      {"LOCALHOST", false},
      {"", false},
  };
  for (const auto& [host, admitted] : cases) {
    SCOPED_TRACE(host);
    // The path does not matter: the rule runs before any route, unknown ones included.
    for (const std::string target : {"/agents", "/no-such-route"}) {
      const auto reply = call_with_key({"GET", target, {{"Host", host}}});
      if (admitted) {
        EXPECT_NE(reply.status, 400u);
      } else {
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.json(), json::parse(R"({"detail":"Invalid host header"})"));
      }
    }
  }
}

TEST_F(FrameTest, CrossOriginRuleMarksOnlyTheDashboardOrigins) {
  struct Case {
    std::string origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8501", true},
      {"http://127.0.0.1:8501", true},
      {"http://localhost:8502", false},
      {"https://localhost:8501", false},
      {"http://evil.example", false},
      // Clients that send an origin of their own: a sandboxed page, a browser extension, an
      // editor's webview.
      {"null", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false},
      {"vscode-webview://0a1b2c3d4e5f", false},
  };
  for (const auto& [origin, admitted] : cases) {
    SCOPED_TRACE(origin);
    const auto preflight = call({"OPTIONS",
                                 "/agents",
                                 {{"Origin", origin},
                                  {"Access-Control-Request-Method", "DELETE"},
                                  {"Access-Control-Request-Headers", "x-api-key, x-custom"}}});
    const auto management = call_with_key({"GET", "/agents", {{"Origin", origin}}});
    const auto proxied =
        call_with_key({"GET", "/proxy/no-such-agent/v1/models", {{"Origin", origin}}});
    if (admitted) {
      EXPECT_EQ(preflight.status, 200u);
      EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin);
      EXPECT_NE(preflight.header("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
      EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "x-api-key, x-custom");
    } else {
      // No approval: the browser does not send the request it asked about.
      EXPECT_EQ(preflight.status, 400u);
      EXPECT_EQ(preflight.json(), json::parse(R"({"detail":"Disallowed CORS origin"})"));
      EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "");
      EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "");
      EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "");
    }
    // Any other request reaches its route, keyed routes included, and only an admitted
    // origin's answers are marked.
    const std::string marked = admitted ? origin : "";
    EXPECT_EQ(management.status, 200u);
    EXPECT_TRUE(management.json().is_array());
    EXPECT_EQ(management.header("Access-Control-Allow-Origin"), marked);
    EXPECT_EQ(proxied.status, 404u);
    EXPECT_EQ(proxied.json().at("detail"), "Agent not found");
    EXPECT_EQ(proxied.header("Access-Control-Allow-Origin"), marked);
    // The key is what guards the routes, whatever the origin.
    const auto keyless = call({"GET", "/agents", {{"Origin", origin}}});
    EXPECT_EQ(keyless.status, 401u);
    EXPECT_EQ(keyless.header("Access-Control-Allow-Origin"), marked);
  }
  // Without an Origin header a request is not cross-origin and is not marked.
  const auto plain = call_with_key({"GET", "/agents"});
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), "");
}

TEST_F(FrameTest, ManagementRoutesTakeTheLocalKeyInEitherForm) {
  const std::string key = TEST_LOCAL_KEY;
  const std::vector<std::pair<ClientCall, unsigned>> cases = {
      {{"GET", "/agents", {}}, 401},
      {{"GET", "/agents", {{"x-api-key", key}}}, 200},
      {{"GET", "/agents", {{"Authorization", "Bearer " + key}}}, 200},
      {{"GET", "/agents", {{"x-api-key", "wrong"}, {"Authorization", "Bearer " + key}}}, 200},
      {{"GET", "/agents", {{"x-api-key", key}, {"Authorization", "Bearer wrong"}}}, 200},
      {{"GET", "/agents", {{"Authorization", "bearer " + key}}}, 401},
      {{"GET", "/agents", {{"Authorization", "Bearer  " + key}}}, 401},
      {{"GET", "/agents", {{"Authorization", "Bearer " + key + "x"}}}, 401},
      {{"GET", "/agents", {{"x-api-key", key + "x"}}}, 401},
      {{"GET", "/agents", {{"x-api-key", key.substr(0, key.size() - 1)}}}, 401},
      {{"DELETE", "/agents/some-id", {}}, 401},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.method + " " + request.target + " " +
                 (request.headers.empty() ? "" : request.headers.back().second));
    const auto reply = call(request);
    EXPECT_EQ(reply.status, status);
    if (status == 401) {
      EXPECT_EQ(reply.json(), json::parse(R"({"detail":"Invalid key."})"));
    }
    EXPECT_EQ(reply.body.find(key), std::string::npos);
  }
}

// HTTP trims white space around a header value before any route sees it, so the comparison's
// exactness shows only on the function itself.
TEST(LocalAccessKey, ComparesWholeValuesExactly) {
  proxy_server::set_local_api_key("k-123");
  using Case = std::tuple<std::optional<std::string_view>, std::optional<std::string_view>, bool>;
  const std::vector<Case> cases = {
      {"k-123", std::nullopt, true},
      {std::nullopt, "Bearer k-123", true},
      {"", "Bearer k-123", true},
      {"k-123 ", std::nullopt, false},
      {std::nullopt, "Bearer k-123 ", false},
      {std::nullopt, " Bearer k-123", false},
      {std::nullopt, "Bearer", false},
      {std::nullopt, "k-123", false},
      {"", "", false},
  };
  for (const auto& [x_api_key, authorization, accepted] : cases) {
    SCOPED_TRACE(std::string(x_api_key.value_or("-")) + " | " +
                 std::string(authorization.value_or("-")));
    EXPECT_EQ(proxy_server::tallyrun_authorized(x_api_key, authorization), accepted);
  }
  proxy_server::set_local_api_key("");
  EXPECT_FALSE(proxy_server::tallyrun_authorized("", std::nullopt));
  EXPECT_FALSE(proxy_server::tallyrun_authorized(std::nullopt, "Bearer "));
}

TEST_F(FrameTest, FrameworkAnswersAreInTheErrorForm) {
  const auto missing = call_with_key({"GET", "/no/such/route"});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json(), json::parse(R"({"detail":"Not Found"})"));

  const auto wrong_method = call_with_key({"PATCH", "/agents"});
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.json(), json::parse(R"({"detail":"Method Not Allowed"})"));
  EXPECT_EQ(wrong_method.header("Allow"), "GET, POST");

  // A store that cannot be read ends that request only, with 500; the service goes on.
  write_file(config_file(), "[1, 2]");
  const auto failed = call_with_key({"GET", "/agents"});
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.json(), json::parse(R"({"detail":"Internal Server Error"})"));
  std::filesystem::remove(config_file());
  EXPECT_EQ(call_with_key({"GET", "/agents"}).status, 200u);
}

TEST_F(FrameTest, BodyOverTheLimitIsRefusedWith413) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::address_v4::loopback(), port()});
  const std::string head =
      "POST /agents HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + std::string(TEST_LOCAL_KEY) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(65 * 1024 * 1024) +
      "\r\n\r\n{";
  boost::asio::write(socket, boost::asio::buffer(head));
  std::string answer;
  boost::system::error_code error;
  char buffer[4096];
  while (!error) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
    answer.append(buffer, n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find(R"({"detail":"Request body too large"})"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config_file()));  // no route ran
}

}  // namespace
}  // namespace tallyrun::testing
