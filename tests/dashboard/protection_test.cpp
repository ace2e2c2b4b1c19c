// The dashboard server's protections: the trusted-host rule, the refusal of cross-origin
// requests, and the request token that every state-changing request must carry.

#include <stdexcept>
#include <string>

#include <boost/beast/core/string.hpp>

#include "dashboard/request_guard.h"
#include "dashboard_harness.h"
#include "store/storage.h"

namespace tallyrun::testing {
namespace {

class ProtectionTest : public DashboardTest {};

TEST_F(ProtectionTest, HostHeaderMustNameTheLoopback) {
  const std::string port_text = std::to_string(port());
  const struct {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + port_text, 200},
      {"localhost:" + port_text, 200},
      {"localhost", 200},
      {"evil.example", 400},
      {"127.0.0.1.evil.example", 400},
      {"localhost.evil.example:" + port_text, 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    for (const std::string target : {"/", "/api/overview"}) {
      EXPECT_EQ(http_request(port(), "GET", target, {{"Host", c.host}}).status, c.status) << target;
    }
  }
}

TEST_F(ProtectionTest, OnlyThePagesOwnOriginIsServedAndNoCorsHeaderIsSent) {
  const std::string own = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  const struct {
    std::string origin;
    unsigned status;
  } cases[] = {
      {"http://127.0.0.1:" + own, 200},
      {"http://localhost:" + own, 200},
      {"http://evil.example", 403},
      {"http://localhost:" + other, 403},
      {"http://localhost:8501", 403},
      {"https://127.0.0.1:" + own, 403},
      {"null", 403},
      {"http://127.0.0.1:" + own + ".evil.example", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin);
    for (const std::string method : {"GET", "OPTIONS"}) {
      Headers headers = token_headers();
      headers.emplace_back("Origin", c.origin);
      headers.emplace_back("Access-Control-Request-Method", "POST");
      const HttpReply reply = http_request(port(), method, "/api/overview", headers);
      // An admitted OPTIONS is no preflight: the API has no such method.
      const unsigned expected = method == "GET" ? c.status : (c.status == 403 ? 403u : 405u);
      EXPECT_EQ(reply.status, expected) << method;
      for (const auto& [name, value] : reply.headers)
        EXPECT_FALSE(boost::beast::iequals(name.substr(0, 15), "access-control-")) << name;
    }
  }
  // A cross-origin write is refused even with the right token, and changes nothing.
  Headers headers = token_headers();
  headers.emplace_back("Origin", "http://evil.example");
  EXPECT_EQ(http_request(port(), "POST", "/api/pause-all", headers).status, 403u);
}

TEST_F(ProtectionTest, TheTokenCookieIsStrictAndHiddenFromScriptsAndThePageCarriesTheToken) {
  const HttpReply page = http_request(port(), "GET", "/");
  const std::string cookie = page.header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("tallyrun_token_" + std::to_string(port()) + "=" + token() + ";", 0), 0u)
      << cookie;
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_GE(token().size(), 32u);
  EXPECT_EQ(page_token(page.body), token());
}

TEST(TokenPage, TheTokenFillsThePlaceholderOrLeadsAPageWithout) {
  dashboard::RequestGuard guard({}, 8501, "0123abcd");
  const struct {
    std::string page;
    std::string expected;
  } cases[] = {
      {R"(<head><meta name="tallyrun-token" content=""><style>a{}</style></head>)",
       R"(<head><meta name="tallyrun-token" content="0123abcd"><style>a{}</style></head>)"},
      // Only the first placeholder, the page's own, is filled.
      {R"(<meta name="tallyrun-token" content=""><script>'<meta name="tallyrun-token" content="">'</script>)",
       R"(<meta name="tallyrun-token" content="0123abcd"><script>'<meta name="tallyrun-token" content="">'</script>)"},
      {"<p>page</p>", R"(<meta name="tallyrun-token" content="0123abcd"><p>page</p>)"},
      {"", R"(<meta name="tallyrun-token" content="0123abcd">)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(guard.token_page(c.page), c.expected);
  }
  // A token that HTML or a cookie would read otherwise than as it is never gets that far.
  for (const std::string bad : {"", "a\"b", "a b", "a;b", "a<b"}) {
    EXPECT_THROW(dashboard::RequestGuard({}, 8501, bad), std::invalid_argument) << bad;
  }
}

TEST_F(ProtectionTest, StateChangingRequestsWithoutTheRightTokenAreRefusedAndWriteNothing) {
  const boost::json::object agent =
      storage::create_agent("kept", "openai", "sk-protection-test-key", 5.0);
  const std::string id(agent.at("id").as_string());
  const std::string before = read_file(config_file());

  const std::string name = "tallyrun_token_" + std::to_string(port());
  const std::string wrong(token().size(), '0');
  const struct {
    const char* label;
    Headers headers;
  } tokens[] = {
      {"no token", {}},
      {"header only", {{"X-Tallyrun-Token", token()}}},
      {"cookie only", {{"Cookie", cookie()}}},
      {"wrong header", {{"Cookie", cookie()}, {"X-Tallyrun-Token", wrong}}},
      {"wrong cookie", {{"Cookie", name + "=" + wrong}, {"X-Tallyrun-Token", token()}}},
      {"both wrong alike", {{"Cookie", name + "=" + wrong}, {"X-Tallyrun-Token", wrong}}},
      {"token prefix",
       {{"Cookie", name + "=" + token().substr(1)}, {"X-Tallyrun-Token", token().substr(1)}}},
      {"another port's cookie",
       {{"Cookie", "tallyrun_token_1=" + token()}, {"X-Tallyrun-Token", token()}}},
  };
  const struct {
    const char* method;
    std::string target;
    std::string body;
  } writes[] = {
      {"POST", "/api/agents",
       R"({"name":"x","provider":"openai","api_key":"sk-new-key-123456","limit_usd":1})"},
      {"PUT", "/api/agents/" + id, R"({"name":"renamed"})"},
      {"DELETE", "/api/agents/" + id, ""},
      {"POST", "/api/agents/" + id + "/pause", ""},
      {"POST", "/api/pause-all", ""},
      {"PUT", "/api/account-cap", R"({"limit_usd":3})"},
      {"DELETE", "/api/account-cap", ""},
      {"PUT", "/api/pricing", R"({"gpt-4o":[1,2]})"},
      {"POST", "/api/local-key/reveal", ""},
      {"PATCH", "/api/agents/" + id, R"({"name":"renamed"})"},
  };
  for (const auto& token_case : tokens) {
    for (const auto& write : writes) {
      SCOPED_TRACE(std::string(token_case.label) + ": " + write.method + " " + write.target);
      const HttpReply reply =
          http_request(port(), write.method, write.target, token_case.headers, write.body);
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(reply.body.find("trk_"), std::string::npos);
    }
  }
  EXPECT_EQ(read_file(config_file()), before);

  // The same requests with the token go through.
  for (const auto& write : writes) {
    SCOPED_TRACE(std::string(write.method) + " " + write.target);
    const unsigned status = call(write.method, write.target, write.body).status;
    EXPECT_TRUE(status == 200 || status == 201 || status == 404 || status == 405) << status;
  }
  EXPECT_NE(read_file(config_file()), before);
}

TEST_F(ProtectionTest, ProtectionsSwitchedOffByTheirSettings) {
  dashboard::DashboardSettings open;
  open.cors_protection = false;
  open.xsrf_protection = false;
  start(open);
  EXPECT_EQ(http_request(port(), "GET", "/api/overview", {{"Host", "evil.example"}}).status, 200u);
  EXPECT_EQ(http_request(port(), "POST", "/api/pause-all").status, 200u);

  dashboard::DashboardSettings token_only;
  token_only.cors_protection = false;
  start(token_only);
  EXPECT_EQ(http_request(port(), "POST", "/api/pause-all", {{"Host", "evil.example"}}).status,
            403u);
}

TEST_F(ProtectionTest, OnlyThePageAndTheApiAreServed) {
  EXPECT_EQ(http_request(port(), "GET", "/").body,
            R"(<meta name="tallyrun-token" content=")" + token() + R"("><p>page</p>)");
  EXPECT_EQ(call("POST", "/").status, 405u);
  EXPECT_EQ(http_request(port(), "GET", "/etc/passwd").status, 404u);
  EXPECT_EQ(http_request(port(), "GET", "/api/nothing").status, 404u);
  const HttpReply wrong_method = http_request(port(), "GET", "/api/pause-all");
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.header("Allow"), "POST");
}

}  // namespace
}  // namespace tallyrun::testing
