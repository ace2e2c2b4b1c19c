// Agent creation and change bodies: the validation table runs through the routes, so that each
// row checks the status the client sees as well as every problem listed in the 422 answer.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/agent_bodies.h"
#include "proxy/management_routes.h"
#include "store/storage.h"
#include "support/temp_config.h"

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;
namespace management = proxy_server::management;

using AgentBodiesTest = testing::TempConfigTest;

enum class Route { create, update_missing_agent };

struct BodyCase {
  Route route;
  std::string body;
  unsigned status;
  // Each problem as "loc/loc:type", in the order of the answer.
  std::vector<std::string> problems;
};

Request request_with(std::string body) {
  Request request{http::verb::post, "/agents", 11};
  request.body() = std::move(body);
  return request;
}

std::vector<std::string> problems_of(const Response& response) {
  std::vector<std::string> problems;
  const json::value answer = json::parse(response.body());
  const json::value* detail = answer.as_object().if_contains("detail");
  if (detail == nullptr || !detail->is_array())
    return problems;
  for (const json::value& problem : detail->as_array()) {
    std::string text;
    for (const json::value& part : problem.at("loc").as_array()) {
      if (!text.empty())
        text += '/';
      text += part.as_string();
    }
    text += ':';
    text += problem.at("type").as_string();
    EXPECT_FALSE(problem.at("msg").as_string().empty()) << text;
    problems.push_back(std::move(text));
  }
  return problems;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

// A valid creation body with `extra` spliced in after the required members (a later duplicate
// member replaces the earlier one).
std::string create_body(std::string_view extra) {
  std::string body =
      R"({"name":"bot","provider":"openai","api_key":"sk-test-123456","limit_usd":10)";
  if (!extra.empty()) {
    body += ',';
    body += extra;
  }
  body += '}';
  return body;
}

TEST_F(AgentBodiesTest, ValidationTable) {
  const Route c = Route::create;
  const Route u = Route::update_missing_agent;
  const std::vector<BodyCase> cases = {
      {c, create_body(""), 201, {}},
      {c,
       "{}",
       422,
       {"body/name:missing", "body/provider:missing", "body/api_key:missing",
        "body/limit_usd:missing"}},
      {c,
       R"({"name":5,"provider":null,"api_key":[],"limit_usd":1})",
       422,
       {"body/name:string_type", "body/provider:string_type", "body/api_key:string_type"}},
      {c, create_body(R"("name":"")"), 201, {}},
      {c, create_body(R"("limit_usd":0)"), 422, {"body/limit_usd:greater_than"}},
      {c, create_body(R"("limit_usd":-0.5)"), 422, {"body/limit_usd:greater_than"}},
      {c, create_body(R"("limit_usd":1e-400)"), 422, {"body/limit_usd:greater_than"}},
      {c, create_body(R"("limit_usd":1e400)"), 422, {"body/limit_usd:finite_number"}},
      {c, create_body(R"("limit_usd":"10")"), 201, {}},
      {c, create_body(R"("limit_usd":" 2.5 ")"), 201, {}},
      {c, create_body(R"("limit_usd":"1e400")"), 422, {"body/limit_usd:finite_number"}},
      {c, create_body(R"("limit_usd":"-1e400")"), 422, {"body/limit_usd:finite_number"}},
      {c, create_body(R"("limit_usd":"1e-400")"), 422, {"body/limit_usd:greater_than"}},
      {c, create_body(R"("limit_usd":"Infinity")"), 422, {"body/limit_usd:finite_number"}},
      {c, create_body(R"("limit_usd":"nan")"), 422, {"body/limit_usd:finite_number"}},
      {c, create_body(R"("limit_usd":"ten")"), 422, {"body/limit_usd:float_parsing"}},
      {c, create_body(R"("limit_usd":"")"), 422, {"body/limit_usd:float_parsing"}},
      {c, create_body(R"("limit_usd":"+-5")"), 422, {"body/limit_usd:float_parsing"}},
      {c, create_body(R"("limit_usd":true)"), 422, {"body/limit_usd:float_type"}},
      {c, create_body(R"("limit_usd":null)"), 422, {"body/limit_usd:float_type"}},
      {c, create_body(R"("limit_usd":[1])"), 422, {"body/limit_usd:float_type"}},
      {c, create_body(R"("period":"yearly")"), 422, {"body/period:literal_error"}},
      {c, create_body(R"("period":"Daily")"), 422, {"body/period:literal_error"}},
      {c, create_body(R"("period":null)"), 422, {"body/period:literal_error"}},
      {c, create_body(R"("period":"weekly")"), 201, {}},
      {c, create_body(R"("base_url":null)"), 201, {}},
      {c, create_body(R"("base_url":5)"), 422, {"body/base_url:string_type"}},
      // Texts past their bounds, counted in characters, not bytes.
      {c, create_body("\"name\":\"" + std::string(200, 'n') + "\""), 201, {}},
      {c, create_body("\"name\":\"" + repeated("\u00e9", 200) + "\""), 201, {}},
      {c,
       create_body("\"name\":\"" + std::string(201, 'n') + "\""),
       422,
       {"body/name:string_too_long"}},
      {c,
       create_body("\"base_url\":\"https://h/" + std::string(2040, 'p') + "\""),
       422,
       {"body/base_url:string_too_long"}},
      {c,
       create_body("\"api_key\":\"sk-test-123456" + std::string(4090, 'k') + "\""),
       422,
       {"body/api_key:string_too_long"}},
      {u, "{\"name\":\"" + std::string(201, 'n') + "\"}", 422, {"body/name:string_too_long"}},
      {c, create_body(R"("status":"bogus","spent_usd":"x","extra":{"a":[1]})"), 201, {}},
      {c,
       create_body(R"("limit_usd":0,"period":"x","name":false)"),
       422,
       {"body/name:string_type", "body/limit_usd:greater_than", "body/period:literal_error"}},
      {c, "", 422, {"body:missing"}},
      {c, "null", 422, {"body:missing"}},
      {c, "[]", 422, {"body:model_attributes_type"}},
      {c, R"("text")", 422, {"body:model_attributes_type"}},
      {c, "{", 422, {"body:json_invalid"}},
      {c, "{\"name\":\"\xff\"}", 422, {"body:json_invalid"}},
      {c, R"({"limit_usd":NaN})", 422, {"body:json_invalid"}},
      {c, std::string(300, '[') + std::string(300, ']'), 422, {"body:json_invalid"}},
      // Validation comes before the look-up: only a valid change reaches "Agent not found".
      {u, "{}", 404, {}},
      {u, R"({"name":null,"status":null,"limit_usd":null,"period":null,"base_url":null})", 404, {}},
      {u, R"({"provider":7,"api_key":false})", 404, {}},
      {u,
       R"({"status":"limit_reached","limit_usd":"5","period":"monthly","base_url":""})",
       404,
       {}},
      {u, R"({"status":"stopped"})", 422, {"body/status:literal_error"}},
      {u, R"({"status":"Active"})", 422, {"body/status:literal_error"}},
      {u, R"({"limit_usd":0})", 422, {"body/limit_usd:greater_than"}},
      {u, R"({"limit_usd":false})", 422, {"body/limit_usd:float_type"}},
      {u, R"({"limit_usd":1e400})", 422, {"body/limit_usd:finite_number"}},
      {u, R"({"period":"hourly"})", 422, {"body/period:literal_error"}},
      {u,
       R"({"base_url":2,"name":1})",
       422,
       {"body/name:string_type", "body/base_url:string_type"}},
      {u, "[1]", 422, {"body:model_attributes_type"}},
      {u, "not json", 422, {"body:json_invalid"}},
      {u, "", 422, {"body:missing"}},
  };
  for (const BodyCase& row : cases) {
    SCOPED_TRACE((row.route == c ? "create " : "update ") + row.body);
    const Request request = request_with(row.body);
    const Response response = row.route == c ? management::create_agent(request)
                                             : management::update_agent(request, "no-such-agent");
    EXPECT_EQ(response.result_int(), row.status) << response.body();
    EXPECT_EQ(problems_of(response), row.problems);
    if (row.status == 422) {
      EXPECT_EQ(response.body().find("sk-test-123456"), std::string::npos);
    }
  }
  int created = 0;
  for (const BodyCase& row : cases)
    created += row.route == c && row.status == 201 ? 1 : 0;
  EXPECT_EQ(storage::list_agents().size(), static_cast<std::size_t>(created));
}

TEST(AgentBodies, LiteralMessagesNameEveryChoice) {
  const auto create = parse_agent_create(create_body(R"("period":"annual")"));
  ASSERT_EQ(create.problems.size(), 1u);
  EXPECT_EQ(create.problems[0].msg, "Input should be 'total', 'daily', 'weekly' or 'monthly'");
  const auto update = parse_agent_update(R"({"status":"on"})");
  ASSERT_EQ(update.problems.size(), 1u);
  EXPECT_EQ(update.problems[0].msg, "Input should be 'active', 'paused' or 'limit_reached'");
  EXPECT_EQ(update.problems[0].loc, (std::vector<std::string>{"body", "status"}));
}

TEST(AgentBodies, CreateReadsValuesAndDefaults) {
  struct Case {
    std::string extra;
    double limit;
    std::optional<std::string> base_url;
    std::string period;
  };
  const std::vector<Case> cases = {
      {"", 10.0, std::nullopt, "total"},
      {R"("limit_usd":"12.5","base_url":"  https://x.test/v1 ","period":"daily")", 12.5,
       "  https://x.test/v1 ", "daily"},
      {R"("limit_usd":18446744073709551615)", 18446744073709551615.0, std::nullopt, "total"},
      {R"("limit_usd":"+3","base_url":null)", 3.0, std::nullopt, "total"},
      {R"("limit_usd":"1e-310")", 1e-310, std::nullopt, "total"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.extra);
    const auto parsed = parse_agent_create(create_body(row.extra));
    ASSERT_TRUE(parsed.body.has_value());
    EXPECT_TRUE(parsed.problems.empty());
    EXPECT_EQ(parsed.body->name, "bot");
    EXPECT_EQ(parsed.body->provider, "openai");
    EXPECT_EQ(parsed.body->api_key, "sk-test-123456");
    EXPECT_EQ(parsed.body->limit_usd, row.limit);
    EXPECT_EQ(parsed.body->base_url, row.base_url);
    EXPECT_EQ(parsed.body->period, row.period);
  }
}

TEST(AgentBodies, UpdateCollectsGivenMembersInDeclaredOrder) {
  const auto parsed = parse_agent_update(
      R"({"base_url":"","period":"weekly","limit_usd":"7","status":"paused","name":null,"api_key":"x"})");
  ASSERT_TRUE(parsed.body.has_value());
  const json::object updates = parsed.body->updates();
  std::vector<std::string> keys;
  for (const auto& member : updates)
    keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "limit_usd", "period", "base_url"}));
  EXPECT_EQ(updates.at("limit_usd"), json::value(7.0));
  EXPECT_EQ(updates.at("base_url"), json::value(""));

  const auto empty = parse_agent_update("{}");
  ASSERT_TRUE(empty.body.has_value());
  EXPECT_TRUE(empty.body->updates().empty());
}

}  // namespace
}  // namespace tallyrun::proxy_server
