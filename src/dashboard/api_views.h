#pragma once
// The answers of the dashboard's read-only views, built from records the store returned. Pure
// functions: no store access, so each view is one consistent reading of what it was given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "dashboard/local_calendar.h"

namespace tallyrun::dashboard {

// An agent as the browser sees it: the record with "api_key" masked, plus "key_needs_reentry" and
// "needs_attention" (its spend or limit is not a finite number, so its calls are refused).
boost::json::object agent_view(const boost::json::object& agent);

// The account cap section: limit_usd (null when no cap), spent_usd, period, period_started_at,
// blocked.
boost::json::object account_cap_view(const boost::json::object& settings);

// {proxy_port, warn_ratio, agents, totals: {spend_usd, limit_usd, agent_count, active_agents},
// account_cap}.
boost::json::object overview_view(const std::vector<boost::json::object>& agents,
                                  const boost::json::object& settings,
                                  std::optional<std::uint16_t> proxy_port);

// The name and value pairs of a request target's query string, in order, '+' and percent escapes
// decoded; pairs with an empty value are left out.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// Log filters; an absent one matches every entry. agent, status and model compare the member's
// whole text; `search` is found, ignoring ASCII case, in the model or the reason; an entry lies in
// the time filter when its timestamp is at or after `from` and before `to`.
struct LogFilter {
  std::optional<std::string> agent_id;
  std::optional<std::string> status;
  std::optional<std::string> model;
  std::optional<std::string> search;
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::size_t limit = 200;
};

// The filter from a request target's query string (agent, status, model, q, from, to, limit;
// percent- and '+'-decoded). An empty value counts as absent; limit "all" is no limit (an export
// of every match). None, with the parameter's name in `field` and the problem in `error`, for a
// limit that is neither "all" nor a whole number from 1 to storage::MAX_LOGS, or a from or to that
// parse_instant does not read.
std::optional<LogFilter> parse_log_filter(std::string_view query, std::string& field,
                                          std::string& error);

// The entries a filter matches, offered one by one from a log read newest first (list_logs'
// order, storage::visit_logs). Refers to `filter`, which must outlive it.
class LogSelection {
 public:
  explicit LogSelection(const LogFilter& filter);
  // Keeps `entry` when it matches. False once no later entry can be kept: the limit is reached,
  // or `entry` is stamped in the store's own form before the filter's `from`, and every entry
  // after it in that order is older still.
  bool offer(const boost::json::object& entry);
  boost::json::array rows() &&;

 private:
  const LogFilter& filter_;
  std::string needle_;
  boost::json::array rows_;
};

// `logs` newest first (as list_logs gives them), filtered, at most filter.limit of them.
boost::json::array filtered_logs(const std::vector<boost::json::object>& logs,
                                 const LogFilter& filter);

// Every agent the log or `agents` names, for a filter: [{agent_id, name, deleted}], the current
// agents in file order (deleted false), then the ids only the log still holds in order of first
// appearance (name null, deleted true).
boost::json::array log_agents(const std::vector<boost::json::object>& logs,
                              const std::vector<boost::json::object>& agents);

// The distinct text models of `logs`, in name order.
std::vector<std::string> models_seen(const std::vector<boost::json::object>& logs);

}  // namespace tallyrun::dashboard
