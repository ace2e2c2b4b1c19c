// The router's path parameters: "{agent_id}" and a second one-segment parameter.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/router.h"

namespace tallyrun::proxy_server {
namespace {

Response no_answer(const Request&, const RouteParams&) {
  return Response();
}

TEST(Router, FillsTheAgentIdAndTheSecondParameter) {
  Router router;
  router.add({http::verb::get, "/proxy/{agent_id}/v1/models", no_answer});
  router.add({http::verb::get, "/proxy/{agent_id}/v1/models/{model}", no_answer});
  struct Case {
    std::string path;
    RouteMatch::Outcome outcome;
    std::string pattern;
    std::string agent_id;
    std::string resource_id;
  };
  using Outcome = RouteMatch::Outcome;
  const std::vector<Case> cases = {
      {"/proxy/a1/v1/models", Outcome::found, "/proxy/{agent_id}/v1/models", "a1", ""},
      {"/proxy/a1/v1/models/gpt-4o", Outcome::found, "/proxy/{agent_id}/v1/models/{model}", "a1",
       "gpt-4o"},
      {"/proxy/a1/v1/models/ft:gpt-4o:org", Outcome::found, "/proxy/{agent_id}/v1/models/{model}",
       "a1", "ft:gpt-4o:org"},
      {"/proxy/a1/v1/models/", Outcome::not_found, "", "", ""},
      {"/proxy//v1/models/gpt-4o", Outcome::not_found, "", "", ""},
      {"/proxy/a1/v1/models/a/b", Outcome::not_found, "", "", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    const RouteMatch match = router.match(http::verb::get, row.path);
    EXPECT_EQ(match.outcome, row.outcome);
    if (row.outcome != Outcome::found)
      continue;
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->pattern, row.pattern);
    EXPECT_EQ(match.params.agent_id, row.agent_id);
    EXPECT_EQ(match.params.resource_id, row.resource_id);
  }
}

}  // namespace
}  // namespace tallyrun::proxy_server
