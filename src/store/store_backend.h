#pragma once
// Where the store's state lives. By default every operation of storage.h is a transaction on the
// configuration file; a backend selected at start (team mode) takes every operation on shared
// state instead, behind the same functions, records and errors. What stays per machine (the
// local access key, the file's own location) never goes to a backend.
//
// The public functions check their arguments before they dispatch, so a backend receives only
// what the file would have accepted: finite amounts, texts within their bounds, a custom pricing
// table whose every entry is usable. A backend keeps the file's rules by running the store's own
// rule functions (store_rules.h, periods.h) on the records it holds, and its failures are
// StoreErrors like the file's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "store/storage.h"
#include "store/timestamps.h"

namespace tallyrun::storage {

// The spend analysis's grouping of the request log, done where the log is kept. Each entry counts
// for what entry_figures (log_figures.h) reads from it.
struct LogExtent {
  std::optional<SystemMicros> oldest;  // the oldest entry's instant
  std::int64_t entries = 0;            // every entry of the log, readable timestamp or not
};

struct AnalysisRange {
  SystemMicros from;  // entries at or after it count...
  SystemMicros to;    // ...and before it
  // Where each bucket starts, in order; the first at or before `from`. An entry goes to the last
  // bucket that starts at or before it.
  std::vector<SystemMicros> bucket_starts;
};

struct LogTally {
  double cost = 0.0;  // the sum of the entries' costs; rounded to 8 places by whoever shows it
  std::int64_t requests = 0;
  std::int64_t success = 0;
  std::int64_t errors = 0;
  std::int64_t blocked = 0;
  std::int64_t tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // Of the successful calls' durations (nearest rank); none where none has one.
  std::optional<std::int64_t> duration_p50_ms;
  std::optional<std::int64_t> duration_p95_ms;
};

using CostByKey = std::map<std::string, double, std::less<>>;

struct LogBucket {
  double cost = 0.0;
  std::int64_t requests = 0;
  std::int64_t errors = 0;
  std::int64_t blocked = 0;
  // The costs of the entries that cost more than 0, by agent id and by model.
  CostByKey cost_by_agent;
  CostByKey cost_by_model;
};

struct LogAnalysis {
  LogExtent extent;
  LogTally totals;                 // of the entries inside the range
  std::vector<LogBucket> buckets;  // one for each bucket start
  // In any order; a group for each model (agent id) that an entry inside the range names.
  std::vector<std::pair<std::string, LogTally>> by_model;
  std::vector<std::pair<std::string, LogTally>> by_agent;
};

// Chooses the range once the log's extent is known (a range's defaults may depend on it); none
// ends the analysis without reading further.
using AnalysisRangeChoice = std::function<std::optional<AnalysisRange>(const LogExtent&)>;

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  virtual boost::json::object get_config() = 0;
  virtual void probe_write(std::optional<std::string_view> agent_id) = 0;

  virtual std::vector<boost::json::object> list_agents() = 0;
  virtual std::optional<boost::json::object> get_agent(std::string_view agent_id) = 0;
  // `base_url` is trimmed already; none when it was absent or blank.
  virtual boost::json::object create_agent(std::string_view name, std::string_view provider,
                                           std::string_view api_key, double limit_usd,
                                           std::string_view period,
                                           std::optional<std::string_view> base_url) = 0;
  virtual std::optional<boost::json::object> update_agent(std::string_view agent_id,
                                                          const boost::json::object& updates) = 0;
  virtual bool delete_agent(std::string_view agent_id) = 0;
  virtual int pause_all_agents() = 0;
  virtual int resume_all_agents() = 0;

  virtual boost::json::object get_settings() = 0;
  virtual boost::json::object set_global_cap(std::optional<double> limit_usd,
                                             std::string_view period) = 0;

  virtual boost::json::object add_log(std::string_view agent_id, std::string_view model,
                                      std::int64_t tokens, double cost, std::string_view status,
                                      std::int64_t input_tokens, std::int64_t output_tokens,
                                      std::optional<std::string_view> stop_reason,
                                      const LogDetails& details) = 0;
  virtual ChargeOutcome record_request(const MeteredCall& call) = 0;
  virtual std::vector<boost::json::object> list_logs(std::optional<std::string_view> agent_id,
                                                     std::size_t limit) = 0;
  virtual void visit_logs(std::optional<std::string_view> agent_id, const LogVisitor& visit) = 0;

  // The whole log grouped for the range that `choose` picks, extent and figures from one reading
  // of the log; none when `choose` gave none. (With the configuration file as the store, the
  // caller groups the log it reads, which holds MAX_LOGS entries at most.)
  virtual std::optional<LogAnalysis> analyse_log(const AnalysisRangeChoice& choose) = 0;

  virtual boost::json::object get_custom_pricing() = 0;
  virtual void save_custom_pricing(const boost::json::object& pricing) = 0;
};

// The backend every store operation goes to, or null while the configuration file is the store.
// The caller shares ownership for the length of its operation, so a backend replaced meanwhile
// lives until the operations under way on it are done.
std::shared_ptr<StoreBackend> selected_backend() noexcept;

// Makes `backend` the store for every later operation of this process; null returns to the
// configuration file. Meant for start-up, and for joining or leaving a team: operations already
// under way finish on the backend they began on.
void select_backend(std::shared_ptr<StoreBackend> backend) noexcept;

}  // namespace tallyrun::storage
