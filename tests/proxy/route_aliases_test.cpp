// The shorter paths clients build from a base URL without "/v1" reach the same routes as the
// paths with it: the same refusals, and the same upstream endpoints.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/local_access_key.h"
#include "proxy/metered_call.h"
#include "service_harness.h"
#include "store/storage.h"
#include "support/mock_provider.h"

namespace tallyrun::testing {
namespace {

namespace json = boost::json;

class RouteAliasTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    route_settings().upstream = redirected_to(mock_.base_url(), {"openai", "anthropic"});
  }

  std::string add_agent(std::string_view provider) {
    const auto agent =
        storage::create_agent("agent", provider, "sk-provider", 10.0, "total", std::nullopt);
    return std::string(agent.at("id").as_string());
  }

  MockProvider mock_;
};

TEST_F(RouteAliasTest, PathsWithoutV1ReachTheSameRoutes) {
  const std::string bearer = std::string("Bearer ") + TEST_LOCAL_KEY;
  const std::string messages_key_detail =
      "Invalid key. Set ANTHROPIC_API_KEY=" + std::string(proxy_server::KEY_PLACEHOLDER);
  struct Case {
    std::string method;
    std::string path;  // after /proxy/{id}/v1 or /proxy/{id}
    std::string provider;
    std::string body;
    std::string invalid_key_detail;  // the route's own refusal of a wrong key
    std::string upstream_reply;
  };
  const std::vector<Case> cases = {
      {"POST", "/chat/completions", "openai", R"({"model":"gpt-4o","messages":[]})",
       proxy_server::invalid_key_detail(),
       R"({"id":"c1","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})"},
      {"POST", "/embeddings", "openai", R"({"model":"text-embedding-3-small","input":"hi"})",
       proxy_server::invalid_key_detail(),
       R"({"object":"list","data":[],"usage":{"prompt_tokens":1,"total_tokens":1}})"},
      {"GET", "/models", "openai", "", "Invalid key.", R"({"object":"list","data":[]})"},
      {"GET", "/models/gpt-4o", "openai", "", "Invalid key.", R"({"id":"gpt-4o"})"},
      {"POST", "/messages", "anthropic", R"({"model":"claude-3-5-haiku","messages":[]})",
       messages_key_detail,
       R"({"id":"m1","type":"message","content":[],"usage":{"input_tokens":1,"output_tokens":1}})"},
      {"POST", "/messages/count_tokens", "anthropic", R"({"model":"claude-3-5-haiku"})",
       "Invalid key.", R"({"input_tokens":3})"},
  };
  for (const Case& row : cases) {
    const std::string id = add_agent(row.provider);
    for (const std::string& prefix : {"/proxy/" + id + "/v1", "/proxy/" + id}) {
      const std::string target = prefix + row.path;
      SCOPED_TRACE(row.method + " " + target);
      const ClientReply refused =
          call({row.method, target, {{"Authorization", "Bearer trk_wrong"}}, row.body});
      EXPECT_EQ(refused.status, 401u);
      EXPECT_EQ(refused.json().at("detail"), json::value(row.invalid_key_detail));

      mock_.on(row.method, "/v1" + row.path,
               MockReply(200, {{"Content-Type", "application/json"}}, row.upstream_reply));
      const std::size_t before = mock_.requests().size();
      const ClientReply served = call({row.method,
                                       target,
                                       {{"Authorization", bearer}, {"x-api-key", TEST_LOCAL_KEY}},
                                       row.body});
      EXPECT_EQ(served.status, 200u);
      const auto requests = mock_.requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().method, row.method);
      EXPECT_EQ(requests.back().target, "/v1" + row.path);
    }
  }
}

}  // namespace
}  // namespace tallyrun::testing
