#pragma once
// The request bodies of agent creation and change: reading them from the request text and
// checking every member, each problem reported in the validation form the frame answers with 422.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "proxy/http_frame.h"

namespace tallyrun::proxy_server {

// Members that neither body declares are ignored. A number may be given as a JSON number or as
// text holding a decimal number ("10", " 2.5 "); true and false are not numbers. Amounts must be
// finite and greater than 0. `base_url` may be null; `period` is "total" when absent.
struct AgentCreate {
  std::string name;
  std::string provider;
  std::string api_key;
  std::optional<std::string> base_url;
  double limit_usd = 0.0;
  std::string period = "total";
};

// Every member is optional; a member given as null counts as not given.
struct AgentUpdate {
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<double> limit_usd;
  std::optional<std::string> period;
  std::optional<std::string> base_url;

  // The given members under their own names, in the order name, status, limit_usd, period,
  // base_url: the changes as the store's update_agent takes them.
  boost::json::object updates() const;
};

// `body` is set exactly when `problems` is empty.
template <class Body>
struct ParsedBody {
  std::optional<Body> body;
  std::vector<ValidationProblem> problems;
};

// `text` is the request body as received. Problems are listed in member order, each with loc
// {"body", member}; a body that is empty, not JSON, null or not an object is one problem with loc
// {"body"}.
ParsedBody<AgentCreate> parse_agent_create(std::string_view text);
ParsedBody<AgentUpdate> parse_agent_update(std::string_view text);

}  // namespace tallyrun::proxy_server
