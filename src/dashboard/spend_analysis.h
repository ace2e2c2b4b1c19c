#pragma once
// The spend analysis of the Overview: the request log grouped by time, by model and by agent over
// a date range; and, for each cap, when its period resets and where its spend is heading at the
// current rate. Pure functions of records the store returned and of the time given, so that one
// answer is one consistent reading. A store backend groups its log itself (analyse_log); the
// file's log is grouped here, and both answers take one shape.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "dashboard/local_calendar.h"
#include "store/store_backend.h"

namespace tallyrun::dashboard {

enum class Bucket { hour, day };

// The most buckets one answer holds: an hour's grouping over six weeks, a day's over years.
inline constexpr std::size_t MAX_BUCKETS = 1000;

struct AnalysisQuery {
  Instant from;  // entries at or after it count...
  Instant to;    // ...and before it
  Bucket bucket = Bucket::day;
  // Where each bucket starts, in order: local hours or local midnights, the first at or before
  // `from`, the last before `to`.
  std::vector<Instant> bucket_starts;

  storage::AnalysisRange range() const { return {from, to, bucket_starts}; }
};

// The query of GET /api/analysis: from= and to= as parse_instant reads them, bucket= "hour" or
// "day". Without to, now; without from, the local midnight before `oldest` (the log's oldest
// entry; before now when there is none or it lies ahead), so that the range holds the whole log.
// Without bucket, hours for a range of 48 hours or less, else days. None, with the parameter's
// name in `field` and the problem in `error`, for an instant that does not read, a range that is
// empty or runs backwards, an unknown bucket, or more than MAX_BUCKETS buckets.
std::optional<AnalysisQuery> parse_analysis_query(std::string_view query, Instant now,
                                                  std::optional<Instant> oldest, std::string& field,
                                                  std::string& error);

// The extent of `logs` (entries in any order) as storage::LogExtent has it.
storage::LogExtent log_extent(const std::vector<boost::json::object>& logs);

// The grouping of `logs` for `range`, as a store backend does it where it keeps the log (see
// storage::LogAnalysis for what each entry counts for).
storage::LogAnalysis group_log(const std::vector<boost::json::object>& logs,
                               const storage::AnalysisRange& range);

// The store backend's analyse_log over entries read already: their extent, the range `choose`
// picks for it, and their grouping; none when `choose` gave none.
std::optional<storage::LogAnalysis> analyse_entries(const std::vector<boost::json::object>& logs,
                                                    const storage::AnalysisRangeChoice& choose);

// The answer of GET /api/analysis, from the grouped figures of `query`'s range:
//   {from, to, bucket: "hour"|"day", log_starts: the oldest entry's timestamp or null,
//    log_entries: how many entries the log holds (the file keeps storage::MAX_LOGS at most),
//    totals: {cost, requests, success, errors, blocked, tokens, input_tokens, output_tokens},
//    series: [{start, cost, requests, errors, blocked, by_agent: {id: cost},
//              by_model: {model: cost}}, ...] one per bucket, in time order,
//    by_model: [{model, cost, requests, ..., duration_p50_ms, duration_p95_ms}, ...],
//    by_agent: [{agent_id, name (null for an agent no longer in `agents`), deleted, cost, ...}]}
// Costs are rounded to 8 places; the groups come costliest first (as rounded), then by name.
// Durations are the median and 95th percentile (nearest rank) of the successful calls'
// duration_ms, null where none has one.
boost::json::object analysis_view(const storage::LogAnalysis& figures,
                                  const std::vector<boost::json::object>& agents,
                                  const AnalysisQuery& query);

// analysis_view of group_log: the answer for the entries of `logs` (in any order).
boost::json::object spend_analysis(const std::vector<boost::json::object>& logs,
                                   const std::vector<boost::json::object>& agents,
                                   const AnalysisQuery& query);

// GET /api/forecast: {now, caps: [...]}, one cap for each agent with a cap above 0, in file
// order, then the account-wide cap when one is set:
//   {kind: "agent"|"account", agent_id (agents), name, status (agents), period, limit_usd,
//    spent_usd, period_started_at, resets_at (null for "total"), burn_usd_per_day (the spend of
//    the current period over its time so far, at least an hour), projected_usd (the spend at the
//    reset at that rate; null for "total"), reaches_cap_at (when that rate reaches the cap; null
//    when the cap is reached, nothing is spent, or it lies over a century away), reached,
//    warning (the projection reaches the cap before the reset)}
// An agent whose cap or spend is not a finite number is left out: it needs its cap set again.
boost::json::object cap_forecast(const std::vector<boost::json::object>& agents,
                                 const boost::json::object& settings, Instant now);

}  // namespace tallyrun::dashboard
