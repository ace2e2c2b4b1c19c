#pragma once
// A dashboard server on an ephemeral loopback port, over a fresh configuration directory, with
// helpers that speak to it as the page in a browser does: from the answer to GET /, the cookie
// kept as the browser keeps it and the token read from the page, as its script reads it; both
// sent back, in the cookie and in the header.

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "dashboard/dashboard_server.h"
#include "support/http_client.h"
#include "support/temp_config.h"

namespace tallyrun::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

class DashboardTest : public TempConfigTest {
 protected:
  void SetUp() override {
    TempConfigTest::SetUp();
    start({});
  }
  void TearDown() override {
    stop();
    TempConfigTest::TearDown();
  }

  // Replaces the running server by one with `settings` (its port forced to 0) and `api`.
  void start(dashboard::DashboardSettings settings, const dashboard::ApiSettings& api = {}) {
    stop();
    settings.port = 0;
    server_ = std::make_unique<dashboard::DashboardServer>(settings, "<p>page</p>", api);
    thread_ = std::thread([this] { server_->run(); });
    const HttpReply page = http_request(port(), "GET", "/");
    const std::string cookie = page.header("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
    token_ = page_token(page.body);
  }
  void stop() {
    if (!server_)
      return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return token_; }
  const std::string& cookie() const { return cookie_; }  // "name=token"
  Headers token_headers() const { return {{"Cookie", cookie_}, {"X-Tallyrun-Token", token_}}; }

  // A request as the page sends it, token included.
  HttpReply call(const std::string& method, const std::string& target,
                 const std::string& body = {}) const {
    Headers headers = token_headers();
    if (!body.empty())
      headers.emplace_back("Content-Type", "application/json");
    return http_request(port(), method, target, headers, body);
  }
  static boost::json::value json_of(const HttpReply& reply) {
    return boost::json::parse(reply.body);
  }
  // The content of the page's <meta name="tallyrun-token">; "" when it has none.
  static std::string page_token(const std::string& page) {
    const std::string start = R"(<meta name="tallyrun-token" content=")";
    const std::size_t at = page.find(start);
    if (at == std::string::npos)
      return {};
    const std::size_t from = at + start.size();
    return page.substr(from, page.find('"', from) - from);
  }

 private:
  std::unique_ptr<dashboard::DashboardServer> server_;
  std::thread thread_;
  std::string cookie_;
  std::string token_;
};

}  // namespace tallyrun::testing
