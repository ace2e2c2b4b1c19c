// The route index's matching: literal segments, the {agent_id} and {resource_id} parameters, and
// a path that another method offers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/router.h"

namespace tallyrun::proxy_server {
namespace {

Router two_parameter_router() {
  Router router;
  const ManagementHandler none = [](const Request&, const RouteParams&) { return Response(); };
  router.add({http::verb::get, "/proxy/{agent_id}/v1/responses/{resource_id}", none});
  router.add({http::verb::delete_, "/proxy/{agent_id}/v1/responses/{resource_id}", none});
  router.add({http::verb::post, "/proxy/{agent_id}/v1/responses/{resource_id}/cancel", none});
  return router;
}

TEST(Router, ReadsBothParametersFromTheirSegments) {
  const Router router = two_parameter_router();
  struct Case {
    http::verb method;
    std::string path;
    RouteMatch::Outcome outcome;
    std::string agent_id = {};
    std::string resource_id = {};
    std::string allow = {};
  };
  using Outcome = RouteMatch::Outcome;
  const std::vector<Case> cases = {
      {http::verb::get, "/proxy/a1/v1/responses/resp_9", Outcome::found, "a1", "resp_9"},
      {http::verb::delete_, "/proxy/a1/v1/responses/resp_9", Outcome::found, "a1", "resp_9"},
      {http::verb::post, "/proxy/a2/v1/responses/r/cancel", Outcome::found, "a2", "r"},
      {http::verb::post, "/proxy/a1/v1/responses/resp_9", Outcome::method_not_allowed, "", "",
       "GET, DELETE"},
      {http::verb::get, "/proxy/a1/v1/responses/", Outcome::not_found},
      {http::verb::get, "/proxy/a1/v1/responses/r/extra", Outcome::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RouteMatch match = router.match(c.method, c.path);
    EXPECT_EQ(match.outcome, c.outcome);
    EXPECT_EQ(match.params.agent_id, c.agent_id);
    EXPECT_EQ(match.params.resource_id, c.resource_id);
    if (c.outcome == Outcome::method_not_allowed) {
      EXPECT_EQ(match.allow, c.allow);
    }
  }
}

}  // namespace
}  // namespace tallyrun::proxy_server
