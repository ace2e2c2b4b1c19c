// The Responses API routes and the legacy text completions route through the real service,
// against the mock provider: refusals, the sibling URLs and what goes there, metering of plain
// and streamed replies (cached input included), and the unmetered calls on a stored response.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/metering.h"
#include "service_harness.h"
#include "store/storage.h"
#include "support/mock_provider.h"

namespace tallyrun::testing {
namespace {

namespace json = boost::json;

const std::string AGENT_KEY = "sk-agent-provider-key";
const std::string BEARER = std::string("Bearer ") + TEST_LOCAL_KEY;
const std::string BODY = R"({"model":"gpt-4o","input":"hello"})";
const std::string STREAMED_BODY = R"({"model":"gpt-4o","input":"hello","stream":true})";

std::string usage_json(int input, int cached, int output) {
  return R"({"input_tokens":)" + std::to_string(input) +
         R"(,"input_tokens_details":{"cached_tokens":)" + std::to_string(cached) +
         R"(},"output_tokens":)" + std::to_string(output) + "}";
}

std::string response_json(std::string_view status, const std::string& usage) {
  return R"({"id":"resp_1","object":"response","status":")" + std::string(status) +
         R"(","output":[],"usage":)" + usage + "}";
}

// One server-sent event as the Responses API writes it.
std::string event(std::string_view type, const std::string& fields) {
  return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"" +
         fields + "}\n\n";
}

std::string final_event(std::string_view type, std::string_view status, const std::string& usage) {
  return event(type, ",\"response\":" + response_json(status, usage));
}

const std::string CREATED =
    event("response.created", R"(,"response":{"id":"resp_1","status":"in_progress","usage":null})");
const std::string DELTA = event("response.output_text.delta", R"(,"delta":"response.completed")");

MockReply json_reply(unsigned status, std::string body) {
  return MockReply(status, {{"Content-Type", "application/json"}}, std::move(body));
}

MockReply event_stream(std::vector<MockStep> steps) {
  return MockReply::streamed(std::move(steps), MockReply::End::complete, 200,
                             {{"Content-Type", "text/event-stream"}});
}

class ResponsesRouteTest : public ServiceTest {
 protected:
  void SetUp() override {
    proxy_server::reset_metering_for_testing();
    ServiceTest::SetUp();
    new_mock();
  }

  MockProvider& new_mock() {
    mock_ = std::make_unique<MockProvider>();
    route_settings().upstream = redirected_to(mock_->base_url(), {"openai"});
    return *mock_;
  }

  static std::string add_agent(std::string_view provider) {
    const json::object agent = storage::create_agent("bot", provider, AGENT_KEY, 10.0, "total");
    return std::string(agent.at("id").as_string());
  }

  static ClientCall post(const std::string& agent_id, std::string_view path, std::string body) {
    return {"POST",
            "/proxy/" + agent_id + std::string(path),
            {{"Authorization", BEARER}},
            std::move(body)};
  }

  // The agent's log entries in the order written, each as "status input/output/cache_read stop".
  static std::vector<std::string> entries_of(const std::string& agent_id) {
    std::vector<std::string> entries = {};
    const json::object config = storage::get_config();
    for (const json::value& value : config.at("logs").as_array()) {
      const json::object& entry = value.as_object();
      if (entry.at("agent_id").as_string() != agent_id)
        continue;
      const json::value* cached = entry.if_contains("cache_read_tokens");
      entries.push_back(std::string(entry.at("status").as_string()) + " " +
                        std::to_string(entry.at("input_tokens").as_int64()) + "/" +
                        std::to_string(entry.at("output_tokens").as_int64()) + "/" +
                        std::to_string(cached != nullptr ? cached->as_int64() : 0) + " " +
                        json::serialize(entry.at("stop_reason")));
    }
    return entries;
  }

  std::unique_ptr<MockProvider> mock_;
};

TEST_F(ResponsesRouteTest, RefusalsComeBeforeAnythingGoesOut) {
  const std::string anthropic = add_agent("anthropic");
  const std::string paused = add_agent("openai");
  storage::update_agent(paused, {{"status", "paused"}});
  const std::string spent = add_agent("openai");
  storage::update_agent(spent, {{"status", "limit_reached"}});
  struct Case {
    const char* name;
    ClientCall call;
    unsigned status;
    std::string detail;
    std::vector<std::string> entries = {};
  };
  const std::vector<Case> cases = {
      {"responses, Anthropic agent", post(anthropic, "/v1/responses", BODY), 400,
       "The 'anthropic' provider has no Responses API. Use the chat completions endpoint "
       "(/v1/chat/completions) for this agent."},
      {"completions, Anthropic agent", post(anthropic, "/v1/completions", BODY), 400,
       "The 'anthropic' provider has no text completions API. Use the chat completions endpoint "
       "(/v1/chat/completions) for this agent."},
      {"stored response, Anthropic agent",
       {"GET", "/proxy/" + anthropic + "/v1/responses/resp_1", {{"Authorization", BEARER}}},
       400,
       "The 'anthropic' provider has no Responses API."},
      {"responses, paused agent",
       post(paused, "/v1/responses", STREAMED_BODY),
       403,
       "Agent is paused",
       {"blocked 0/0/0 null"}},
      {"completions, paused agent",
       post(paused, "/v1/completions", BODY),
       403,
       "Agent is paused",
       {"blocked 0/0/0 null", "blocked 0/0/0 null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientReply reply = call(c.call);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json().at("detail"), json::value(c.detail));
    const std::string agent = c.call.target.substr(7, c.call.target.find('/', 7) - 7);
    EXPECT_EQ(entries_of(agent), c.entries);
  }
  const ClientReply over_budget = call(post(spent, "/v1/responses", BODY));
  EXPECT_EQ(over_budget.status, 402u);
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(ResponsesRouteTest, PlainResponsesAreForwardedAndMeteredWithCachedInputApart) {
  struct Case {
    const char* name;
    std::string reply;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"cached part of the input billed as cache read",
       response_json("completed", usage_json(100, 80, 5)), "success 20/5/80 \"completed\""},
      {"nothing cached", response_json("incomplete", usage_json(7, 0, 3)),
       "success 7/3/0 \"incomplete\""},
      {"no details", response_json("completed", R"({"input_tokens":4,"output_tokens":2})"),
       "success 4/2/0 \"completed\""},
      {"more cached than input reads as all cached",
       response_json("completed", usage_json(10, 50, 1)), "success 0/1/10 \"completed\""},
      {"no usage, no status", R"({"id":"resp_1"})", "success 0/0/0 null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_mock().on("POST", "/v1/responses", json_reply(200, c.reply));
    const std::string agent = add_agent("openai");
    const ClientReply reply = call(post(agent, "/v1/responses?x=1", BODY));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(entries_of(agent), std::vector<std::string>{c.entry});
    const std::vector<RecordedRequest> sent = mock_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1/responses?x=1");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + AGENT_KEY);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, BODY);
  }
}

TEST_F(ResponsesRouteTest, StreamedResponsesAreRelayedAndMeteredFromTheFinalEvent) {
  struct Case {
    const char* name;
    std::vector<MockStep> steps;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"completed",
       {CREATED, DELTA, final_event("response.completed", "completed", usage_json(100, 80, 5))},
       "success 20/5/80 \"completed\""},
      {"incomplete",
       {CREATED, final_event("response.incomplete", "incomplete", usage_json(9, 0, 4))},
       "success 9/4/0 \"incomplete\""},
      {"failed",
       {final_event("response.failed", "failed", usage_json(3, 1, 0))},
       "success 2/0/1 \"failed\""},
      {"created and deltas are not read", {CREATED, DELTA}, "success 0/0/0 null"},
      {"an event whose type is another is not read",
       {event("response.output_item.done",
              R"(,"response":)" + response_json("completed", usage_json(5, 0, 5)))},
       "success 0/0/0 null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_mock().on("POST", "/v1/responses", event_stream(c.steps));
    const std::string agent = add_agent("openai");
    const ClientReply reply = call(post(agent, "/v1/responses", STREAMED_BODY));
    EXPECT_EQ(reply.status, 200u);
    std::string relayed;
    for (const MockStep& step : c.steps)
      relayed += step.data;
    EXPECT_EQ(reply.body, relayed);
    EXPECT_EQ(entries_of(agent), std::vector<std::string>{c.entry});
    ASSERT_EQ(mock_->requests().size(), 1u);
    EXPECT_EQ(mock_->requests()[0].body, STREAMED_BODY);
  }
}

TEST_F(ResponsesRouteTest, StoredResponseCallsReachTheProviderUnmetered) {
  struct Case {
    std::string method;
    std::string target;
    std::string upstream_target;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/responses/resp_1?include[]=x", "/v1/responses/resp_1?include[]=x"},
      {"DELETE", "/v1/responses/resp_1", "/v1/responses/resp_1"},
      {"POST", "/v1/responses/resp_1/cancel", "/v1/responses/resp_1/cancel"},
      {"GET", "/v1/responses/resp%20a", "/v1/responses/resp%20a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string upstream_path = c.upstream_target.substr(0, c.upstream_target.find('?'));
    new_mock().on(c.method, upstream_path, json_reply(200, R"({"id":"resp_1"})"));
    const std::string agent = add_agent("openai");
    const ClientReply reply =
        call({c.method, "/proxy/" + agent + c.target, {{"Authorization", BEARER}}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"id":"resp_1"})");
    const std::vector<RecordedRequest> sent = mock_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].target, c.upstream_target);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + AGENT_KEY);
    EXPECT_TRUE(entries_of(agent).empty());
  }
  const ClientReply unauthorized = call({"GET", "/proxy/x/v1/responses/resp_1"});
  EXPECT_EQ(unauthorized.status, 401u);
}

TEST_F(ResponsesRouteTest, TextCompletionsAreMeteredLikeChat) {
  const std::string plain =
      R"({"id":"c1","choices":[{"text":"Hi","index":0,"finish_reason":"length"}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":20}})";
  mock_->on("POST", "/v1/completions", json_reply(200, plain));
  const std::string agent = add_agent("openai");
  const ClientReply reply = call(post(agent, "/v1/completions", R"({"model":"m","prompt":"a"})"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, plain);
  EXPECT_EQ(entries_of(agent), std::vector<std::string>{"success 10/20/0 \"length\""});

  const std::string text_chunk =
      "data: {\"choices\":[{\"text\":\"Hi\",\"index\":0,\"finish_reason\":\"stop\"}]}\n\n";
  const std::string usage_chunk =
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":6}}\n\n";
  new_mock().on("POST", "/v1/completions",
                event_stream({text_chunk, usage_chunk, "data: [DONE]\n\n"}));
  const std::string streamed = add_agent("openai");
  const ClientReply stream =
      call(post(streamed, "/v1/completions", R"({"model":"m","prompt":"a","stream":true})"));
  EXPECT_EQ(stream.status, 200u);
  EXPECT_EQ(stream.body, text_chunk + "data: [DONE]\n\n");  // the usage asked for stays here
  EXPECT_EQ(entries_of(streamed), std::vector<std::string>{"success 4/6/0 \"stop\""});
  ASSERT_EQ(mock_->requests().size(), 1u);
  EXPECT_EQ(mock_->requests()[0].body,
            R"({"model":"m","prompt":"a","stream":true,"stream_options":{"include_usage":true}})");
}

}  // namespace
}  // namespace tallyrun::testing
