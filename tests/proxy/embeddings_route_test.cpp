// The embeddings route through the real service, against the mock provider: the checks and
// their order, the sibling URL and what goes there, billing on input tokens alone, and the
// answers and log entries for provider failures.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/local_access_key.h"
#include "proxy/metering.h"
#include "proxy/upstream_routing.h"
#include "service_harness.h"
#include "store/storage.h"
#include "support/mock_provider.h"

namespace tallyrun::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view OPENAI_EMBEDDINGS = "/v1/embeddings";
const std::string AGENT_KEY = "sk-agent-provider-key";
const std::string BEARER = std::string("Bearer ") + TEST_LOCAL_KEY;
const std::string BODY = R"({"model":"text-embedding-3-small","input":"hello"})";

std::string no_embeddings(std::string_view provider) {
  return "The '" + std::string(provider) +
         "' provider has no embeddings API. Point your embedding model at an OpenAI or Gemini "
         "agent, or straight at the provider — Tallyrun will still cap the chat calls.";
}

// Tallyrun's own refusal on an OpenAI-style route: the detail, the same text where the openai SDK
// reads it, and no retry.
void expect_openai_refusal(const ClientReply& reply, std::string_view detail,
                           std::string_view code = {}) {
  const json::value body = reply.json();
  EXPECT_EQ(json::value(detail), body.at("detail"));
  const json::object& error = body.at("error").as_object();
  EXPECT_EQ(json::value(detail), error.at("message"));
  EXPECT_TRUE(error.at("type").is_string());
  if (!code.empty()) {
    EXPECT_EQ(json::value(code), error.at("code"));
  }
  EXPECT_EQ(reply.header("x-should-retry"), "false");
}

MockReply json_reply(unsigned status, std::string body, Headers extra = {}) {
  extra.insert(extra.begin(), Headers::value_type{"Content-Type", "application/json"});
  return MockReply(status, std::move(extra), std::move(body));
}

class EmbeddingsRouteTest : public ServiceTest {
 protected:
  void SetUp() override {
    proxy_server::reset_metering_for_testing();
    ServiceTest::SetUp();
    route_settings().upstream = redirected_to(mock_.base_url(), {"openai"});
  }

  static std::string add_agent(std::string_view provider,
                               std::optional<std::string> base_url = std::nullopt,
                               double limit = 10.0) {
    const json::object agent =
        storage::create_agent("embedder", provider, AGENT_KEY, limit, "total",
                              base_url ? std::optional<std::string_view>(*base_url) : std::nullopt);
    return std::string(agent.at("id").as_string());
  }

  static ClientCall embeddings_call(const std::string& agent_id, std::string body = BODY,
                                    HeaderPairs headers = {{"x-api-key", TEST_LOCAL_KEY}},
                                    std::string query = {}) {
    return {"POST", "/proxy/" + agent_id + "/v1/embeddings" + query, std::move(headers),
            std::move(body)};
  }

  // The agent's log entries in the order written, each as "status input/output".
  static std::vector<std::string> entries_of(const std::string& agent_id) {
    std::vector<std::string> entries = {};
    const json::object config = storage::get_config();
    for (const json::value& value : config.at("logs").as_array()) {
      const json::object& entry = value.as_object();
      if (entry.at("agent_id").as_string() != agent_id)
        continue;
      entries.push_back(std::string(entry.at("status").as_string()) + " " +
                        std::to_string(entry.at("input_tokens").as_int64()) + "/" +
                        std::to_string(entry.at("output_tokens").as_int64()));
    }
    return entries;
  }

  MockProvider mock_;
};

TEST_F(EmbeddingsRouteTest, ChecksRefuseInOrderBeforeAnythingGoesOut) {
  const std::string openai = add_agent("openai");
  const std::string anthropic = add_agent("anthropic");
  const std::string spent_anthropic = add_agent("anthropic", std::nullopt, 1.0);
  storage::update_agent(spent_anthropic, {{"status", "limit_reached"}});
  const std::string no_base = add_agent("custom");
  const std::string paused = add_agent("openai");
  storage::update_agent(paused, {{"status", "paused"}});
  const std::string invalid_key =
      "Invalid key. Send:  Authorization: Bearer " + std::string(proxy_server::KEY_PLACEHOLDER);

  struct Case {
    const char* name;
    ClientCall call;
    unsigned status;
    std::string detail;
    std::vector<std::string> entries = {};
  };
  const std::vector<Case> cases = {
      {"wrong x-api-key", embeddings_call(openai, BODY, {{"x-api-key", "trk_wrong"}}), 401,
       invalid_key},
      {"wrong bearer", embeddings_call(openai, BODY, {{"Authorization", "Bearer trk_wrong"}}), 401,
       invalid_key},
      {"no key", embeddings_call(openai, BODY, {}), 401, invalid_key},
      {"unknown agent", embeddings_call("nope"), 404, "Agent not found"},
      {"Anthropic agent, body not JSON", embeddings_call(anthropic, "{oops"), 400,
       no_embeddings("anthropic")},
      {"Anthropic agent out of budget", embeddings_call(spent_anthropic), 400,
       no_embeddings("anthropic")},
      {"custom agent without base URL", embeddings_call(no_base), 400, no_embeddings("custom")},
      {"not JSON", embeddings_call(openai, "{oops"), 400, "Invalid JSON body"},
      {"not an object", embeddings_call(openai, R"("text")"), 400,
       "Invalid JSON body: expected an object"},
      {"model not text", embeddings_call(openai, R"({"model":null})"), 400,
       "Invalid JSON body: \"model\" must be a string"},
      {"paused agent", embeddings_call(paused), 403, "Agent is paused", {"blocked 0/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientReply reply = call(c.call);
    EXPECT_EQ(reply.status, c.status);
    expect_openai_refusal(reply, c.detail);
    const std::string agent = c.call.target.substr(7, c.call.target.find('/', 7) - 7);
    EXPECT_EQ(entries_of(agent), c.entries);
  }
  EXPECT_TRUE(mock_.requests().empty());
}

TEST_F(EmbeddingsRouteTest, CallsGoToTheSiblingUrlAndAreBilledOnInputTokens) {
  struct Case {
    const char* name;
    std::optional<std::string> base_path;  // a custom agent's base URL path on the mock
    HeaderPairs headers;
    std::string body;
    std::string query;
    std::string reply;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"OpenAI agent, key in x-api-key",
       std::nullopt,
       {{"x-api-key", TEST_LOCAL_KEY}},
       BODY,
       "",
       R"({"data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})",
       "success 8/0"},
      {"custom agent, bearer key, query kept",
       "/custom/v1/",
       {{"Authorization", BEARER}},
       BODY,
       "?dimensions=3",
       R"({"usage":{"total_tokens":8}})",
       "success 8/0"},
      {"no usage",
       std::nullopt,
       {{"x-api-key", TEST_LOCAL_KEY}},
       BODY,
       "",
       R"({"data":[]})",
       "success 0/0"},
      {"stream true is still one plain call",
       std::nullopt,
       {{"x-api-key", TEST_LOCAL_KEY}},
       R"({"model":"text-embedding-3-small","input":"hi","stream":true})",
       "",
       R"({"usage":{"prompt_tokens":0,"total_tokens":2}})",
       "success 2/0"},
      {"usage that is not an object",
       std::nullopt,
       {{"x-api-key", TEST_LOCAL_KEY}},
       BODY,
       "",
       R"({"usage":[8]})",
       "success 0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockProvider mock;
    route_settings().upstream = redirected_to(mock.base_url(), {"openai"});
    const std::string path = c.base_path
                                 ? c.base_path->substr(0, c.base_path->size() - 1) + "/embeddings"
                                 : std::string(OPENAI_EMBEDDINGS);
    mock.on("POST", path, json_reply(200, c.reply));
    const std::string agent =
        c.base_path ? add_agent("custom", mock.base_url() + *c.base_path) : add_agent("openai");

    const ClientReply reply = call(embeddings_call(agent, c.body, c.headers, c.query));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json(), json::parse(c.reply));
    const std::vector<RecordedRequest> requests = mock.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, path + c.query);
    EXPECT_EQ(json::parse(requests[0].body), json::parse(c.body));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + AGENT_KEY);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("x-api-key"), std::nullopt);
    EXPECT_EQ(entries_of(agent), std::vector<std::string>{c.entry});
  }
  const std::vector<json::object> last = storage::list_logs(std::nullopt, 200);
  // The call without usage is tagged as such, not priced.
  const auto unmetered = std::count_if(last.begin(), last.end(), [](const json::object& entry) {
    return entry.if_contains("pricing") && entry.at("pricing") == "unmetered";
  });
  EXPECT_EQ(unmetered, 2);
}

TEST_F(EmbeddingsRouteTest, ProviderFailuresAreAnsweredWithAnErrorEntry) {
  struct Case {
    const char* name;
    MockReply reply;
    unsigned status;
    std::string answer;
    std::string retry_after;
  };
  const std::vector<Case> cases = {
      {"JSON refusal with its headers",
       json_reply(429, R"({"error":"slow down"})", {{"retry-after", "3"}}), 429,
       R"({"error":"slow down"})", "3"},
      {"HTML with 200", MockReply(200, {{"Content-Type", "text/html"}}, "<html>x</html>"), 502,
       R"({"error":"<html>x</html>"})", ""},
      {"text refusal", MockReply(500, {{"Content-Type", "text/plain"}}, "down"), 500,
       R"({"error":"down"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockProvider mock;
    route_settings().upstream = redirected_to(mock.base_url(), {"openai"});
    mock.on("POST", std::string(OPENAI_EMBEDDINGS), c.reply);
    const std::string agent = add_agent("openai");
    const ClientReply reply = call(embeddings_call(agent));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json(), json::parse(c.answer));
    EXPECT_EQ(reply.header("retry-after"), c.retry_after);
    EXPECT_EQ(entries_of(agent), std::vector<std::string>{"error 0/0"});
  }

  // Port 1 on the loopback address: nothing listens there.
  const std::string unreachable = add_agent("custom", "http://127.0.0.1:1/v1");
  const ClientReply reply = call(embeddings_call(unreachable));
  EXPECT_EQ(reply.status, 502u);
  const std::string detail(reply.json().at("detail").as_string());
  EXPECT_EQ(detail.rfind("Upstream error: ", 0), 0u) << detail;
  EXPECT_EQ(entries_of(unreachable), std::vector<std::string>{"error 0/0"});
}

}  // namespace
}  // namespace tallyrun::testing
