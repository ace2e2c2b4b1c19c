#include "dashboard/spend_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>

#include <boost/json/array.hpp>

#include "dashboard/api_views.h"
#include "store/log_figures.h"
#include "store/money.h"
#include "store/records.h"

namespace tallyrun::dashboard {

namespace json = boost::json;
namespace chrono = std::chrono;

namespace {

constexpr auto HOURLY_UP_TO = chrono::hours(48);
// The shortest time a burn rate is taken over: a period a few minutes old would otherwise
// project one early call over the whole period.
constexpr auto SHORTEST_BURN = chrono::hours(1);
constexpr auto FARTHEST_FORECAST = chrono::hours(24 * 365 * 100);

std::optional<Instant> timestamp_of(const json::object& entry) {
  const json::value* stamp = entry.if_contains("timestamp");
  if (stamp == nullptr || !stamp->is_string())
    return std::nullopt;
  return parse_instant(stamp->get_string());
}

// The figures of a group as its entries come, the durations kept until the percentiles are taken.
struct Tally {
  storage::LogTally figures;
  std::vector<std::int64_t> durations;  // of successful calls, in milliseconds

  void add(const storage::EntryFigures& entry) {
    figures.cost += entry.cost;
    ++figures.requests;
    figures.success += entry.status == "success";
    figures.errors += entry.status == "error";
    figures.blocked += entry.status == "blocked";
    if (entry.duration_ms)
      durations.push_back(*entry.duration_ms);
    figures.tokens += entry.tokens;
    figures.input_tokens += entry.input_tokens;
    figures.output_tokens += entry.output_tokens;
  }
};

std::optional<std::int64_t> percentile(const std::vector<std::int64_t>& sorted, double share) {
  if (sorted.empty())
    return std::nullopt;
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

storage::LogTally figures_of(Tally& tally) {
  std::sort(tally.durations.begin(), tally.durations.end());
  storage::LogTally figures = tally.figures;
  figures.duration_p50_ms = percentile(tally.durations, 0.5);
  figures.duration_p95_ms = percentile(tally.durations, 0.95);
  return figures;
}

json::value optional_value(std::optional<std::int64_t> number) {
  return number ? json::value(*number) : json::value(nullptr);
}

// The tally's figures, appended to `view`.
json::object tally_view(const storage::LogTally& tally, bool with_durations,
                        json::object view = {}) {
  view["cost"] = storage::round8(tally.cost);
  view["requests"] = tally.requests;
  view["success"] = tally.success;
  view["errors"] = tally.errors;
  view["blocked"] = tally.blocked;
  view["tokens"] = tally.tokens;
  view["input_tokens"] = tally.input_tokens;
  view["output_tokens"] = tally.output_tokens;
  if (with_durations) {
    view["duration_p50_ms"] = optional_value(tally.duration_p50_ms);
    view["duration_p95_ms"] = optional_value(tally.duration_p95_ms);
  }
  return view;
}

void add_cost(storage::CostByKey& costs, std::string_view key, double cost) {
  if (auto found = costs.find(key); found != costs.end())
    found->second += cost;
  else
    costs.emplace(key, cost);
}

json::object costs_view(const storage::CostByKey& costs) {
  json::object view;
  for (const auto& [key, cost] : costs)
    view[key] = storage::round8(cost);
  return view;
}

using Groups = std::vector<std::pair<std::string, storage::LogTally>>;

// Groups, costliest first as shown, then by name: a backend's sums and the file's may differ
// below the eighth place, never in their order.
std::vector<const Groups::value_type*> costliest_first(const Groups& groups) {
  std::vector<const Groups::value_type*> sorted;
  sorted.reserve(groups.size());
  for (const auto& group : groups)
    sorted.push_back(&group);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    const double a_cost = storage::round8(a->second.cost);
    const double b_cost = storage::round8(b->second.cost);
    if (a_cost != b_cost)
      return a_cost > b_cost;
    return a->first < b->first;
  });
  return sorted;
}

Groups figures_of(std::unordered_map<std::string, Tally>& tallies) {
  Groups groups;
  groups.reserve(tallies.size());
  for (auto& [key, tally] : tallies)
    groups.emplace_back(key, figures_of(tally));
  return groups;
}

bool build_buckets(AnalysisQuery& query, std::string& error) {
  Instant start =
      query.bucket == Bucket::hour ? local_hour_start(query.from) : local_day_start(query.from);
  while (start < query.to) {
    if (query.bucket_starts.size() == MAX_BUCKETS) {
      error = "The range holds more than " + std::to_string(MAX_BUCKETS) +
              " buckets; choose a shorter range or bucket=day";
      return false;
    }
    query.bucket_starts.push_back(start);
    const Instant next =
        query.bucket == Bucket::hour ? start + chrono::hours(1) : next_local_day(start);
    // A local day that the platform cannot step over (mktime's limits) ends the series.
    if (next <= start)
      break;
    start = next;
  }
  return true;
}

std::optional<Instant> oldest_entry(const std::vector<json::object>& logs) {
  std::optional<Instant> oldest;
  for (const json::object& entry : logs) {
    const std::optional<Instant> when = timestamp_of(entry);
    if (when && (!oldest || *when < *oldest))
      oldest = when;
  }
  return oldest;
}

json::value instant_value(std::optional<Instant> when) {
  return when ? json::value(format_instant(*when)) : json::value(nullptr);
}

struct CapFigures {
  std::string_view period;
  double limit = 0.0;
  double spent = 0.0;
  std::optional<Instant> started;  // of the current period as the record says
};

void add_forecast(json::object& cap, const CapFigures& figures, Instant now) {
  const bool rolling =
      figures.period == "daily" || figures.period == "weekly" || figures.period == "monthly";
  std::optional<Instant> burn_start = figures.started;
  if (rolling) {
    // The record's start is the moment of the last rollover, which may lie before the calendar
    // period when nothing read the agent at its turn; the spend since counts from the later.
    const Instant calendar = *local_period_start(now, figures.period);
    if (!burn_start || *burn_start < calendar)
      burn_start = calendar;
  }
  const std::optional<Instant> resets = next_local_period_start(now, figures.period);
  const bool reached = figures.spent >= figures.limit;
  std::optional<double> per_hour;
  if (burn_start) {
    const auto over = std::max<chrono::microseconds>(now - *burn_start, SHORTEST_BURN);
    per_hour = figures.spent / chrono::duration<double, std::ratio<3600>>(over).count();
  }
  cap["resets_at"] = instant_value(resets);
  cap["burn_usd_per_day"] = per_hour ? json::value(storage::round8(*per_hour * 24)) : nullptr;
  std::optional<double> projected;
  if (rolling && per_hour && resets) {
    const double hours_left = chrono::duration<double, std::ratio<3600>>(*resets - now).count();
    projected = figures.spent + *per_hour * std::max(hours_left, 0.0);
  }
  cap["projected_usd"] = projected ? json::value(storage::round8(*projected)) : nullptr;
  std::optional<Instant> reaches;
  if (!reached && per_hour && *per_hour > 0) {
    const chrono::duration<double, std::ratio<3600>> until((figures.limit - figures.spent) /
                                                           *per_hour);
    if (until < FARTHEST_FORECAST)
      reaches = now + chrono::duration_cast<chrono::microseconds>(until);
  }
  cap["reaches_cap_at"] = instant_value(reaches);
  cap["reached"] = reached;
  cap["warning"] = !reached && projected && *projected >= figures.limit;
}

std::optional<Instant> start_member(const json::object& record, std::string_view key) {
  const json::value* member = record.if_contains(key);
  if (member == nullptr || !member->is_string() || member->get_string().empty())
    return std::nullopt;
  return parse_instant(member->get_string());
}

}  // namespace

std::optional<AnalysisQuery> parse_analysis_query(std::string_view query, Instant now,
                                                  std::optional<Instant> oldest, std::string& field,
                                                  std::string& error) {
  std::optional<Instant> from;
  std::optional<Instant> to;
  std::optional<Bucket> bucket;
  for (const auto& [name, value] : query_pairs(query)) {
    if (name == "from" || name == "to") {
      const std::optional<Instant> when = parse_instant(value);
      if (!when) {
        field = name;
        error = "Input should be a date and time with an offset, e.g. 2024-05-01T00:00:00Z";
        return std::nullopt;
      }
      (name == "from" ? from : to) = when;
    } else if (name == "bucket") {
      if (value != "hour" && value != "day") {
        field = name;
        error = "Input should be 'hour' or 'day'";
        return std::nullopt;
      }
      bucket = value == "hour" ? Bucket::hour : Bucket::day;
    }
  }
  AnalysisQuery result;
  result.to = to.value_or(now);
  if (!from)
    from = local_day_start(oldest && *oldest < result.to ? *oldest : result.to);
  result.from = *from;
  if (result.from >= result.to) {
    field = "from";
    error = "The range is empty: from must lie before to";
    return std::nullopt;
  }
  result.bucket =
      bucket.value_or(result.to - result.from <= HOURLY_UP_TO ? Bucket::hour : Bucket::day);
  if (!build_buckets(result, error)) {
    field = "bucket";
    return std::nullopt;
  }
  return result;
}

storage::LogExtent log_extent(const std::vector<json::object>& logs) {
  return {.oldest = oldest_entry(logs), .entries = static_cast<std::int64_t>(logs.size())};
}

storage::LogAnalysis group_log(const std::vector<json::object>& logs,
                               const storage::AnalysisRange& range) {
  storage::LogAnalysis figures;
  figures.extent = log_extent(logs);
  Tally totals;
  figures.buckets.resize(range.bucket_starts.size());
  std::unordered_map<std::string, Tally> by_model;
  std::unordered_map<std::string, Tally> by_agent;
  for (const json::object& entry : logs) {
    const storage::EntryFigures counts = storage::entry_figures(entry);
    if (!counts.at || *counts.at < range.from || *counts.at >= range.to || figures.buckets.empty())
      continue;
    totals.add(counts);
    by_model[std::string(counts.model)].add(counts);
    by_agent[std::string(counts.agent_id)].add(counts);

    const auto after =
        std::upper_bound(range.bucket_starts.begin(), range.bucket_starts.end(), *counts.at);
    storage::LogBucket& bucket = figures.buckets[static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(after - range.bucket_starts.begin() - 1, 0))];
    bucket.cost += counts.cost;
    ++bucket.requests;
    bucket.errors += counts.status == "error";
    bucket.blocked += counts.status == "blocked";
    if (counts.cost > 0) {
      add_cost(bucket.cost_by_agent, counts.agent_id, counts.cost);
      add_cost(bucket.cost_by_model, counts.model, counts.cost);
    }
  }
  figures.totals = figures_of(totals);
  figures.by_model = figures_of(by_model);
  figures.by_agent = figures_of(by_agent);
  return figures;
}

std::optional<storage::LogAnalysis> analyse_entries(const std::vector<json::object>& logs,
                                                    const storage::AnalysisRangeChoice& choose) {
  const std::optional<storage::AnalysisRange> range = choose(log_extent(logs));
  if (!range)
    return std::nullopt;
  return group_log(logs, *range);
}

json::object analysis_view(const storage::LogAnalysis& figures,
                           const std::vector<json::object>& agents, const AnalysisQuery& query) {
  json::array series;
  series.reserve(query.bucket_starts.size());
  for (std::size_t i = 0; i < query.bucket_starts.size(); ++i) {
    const storage::LogBucket empty;
    const storage::LogBucket& bucket = i < figures.buckets.size() ? figures.buckets[i] : empty;
    json::object point;
    point["start"] = format_instant(query.bucket_starts[i]);
    point["cost"] = storage::round8(bucket.cost);
    point["requests"] = bucket.requests;
    point["errors"] = bucket.errors;
    point["blocked"] = bucket.blocked;
    point["by_agent"] = costs_view(bucket.cost_by_agent);
    point["by_model"] = costs_view(bucket.cost_by_model);
    series.emplace_back(std::move(point));
  }

  json::array models;
  for (const auto* group : costliest_first(figures.by_model))
    models.emplace_back(tally_view(group->second, true, json::object{{"model", group->first}}));
  std::unordered_map<std::string_view, std::string_view> names;
  for (const json::object& agent : agents)
    names.emplace(storage::text_or(agent, "id", ""), storage::text_or(agent, "name", ""));
  json::array agent_rows;
  for (const auto* group : costliest_first(figures.by_agent)) {
    const auto name = names.find(group->first);
    json::object head;
    head["agent_id"] = group->first;
    head["name"] = name != names.end() ? json::value(name->second) : json::value(nullptr);
    head["deleted"] = name == names.end();
    agent_rows.emplace_back(tally_view(group->second, true, std::move(head)));
  }

  json::object answer;
  answer["from"] = format_instant(query.from);
  answer["to"] = format_instant(query.to);
  answer["bucket"] = query.bucket == Bucket::hour ? "hour" : "day";
  answer["log_starts"] = instant_value(figures.extent.oldest);
  answer["log_entries"] = figures.extent.entries;
  answer["totals"] = tally_view(figures.totals, false);
  answer["series"] = std::move(series);
  answer["by_model"] = std::move(models);
  answer["by_agent"] = std::move(agent_rows);
  return answer;
}

json::object spend_analysis(const std::vector<json::object>& logs,
                            const std::vector<json::object>& agents, const AnalysisQuery& query) {
  return analysis_view(group_log(logs, query.range()), agents, query);
}

json::object cap_forecast(const std::vector<json::object>& agents, const json::object& settings,
                          Instant now) {
  json::array caps;
  for (const json::object& agent : agents) {
    const CapFigures figures{
        .period = storage::text_or(agent, "period", "total"),
        .limit = storage::amount_or(agent, "limit_usd", 0.0),
        .spent = storage::amount_or(agent, "spent_usd", 0.0),
        .started = start_member(agent, "period_started_at").has_value()
                       ? start_member(agent, "period_started_at")
                       : start_member(agent, "created_at"),
    };
    if (!std::isfinite(figures.limit) || !std::isfinite(figures.spent) || !(figures.limit > 0))
      continue;
    json::object cap;
    cap["kind"] = "agent";
    cap["agent_id"] = storage::text_or(agent, "id", "");
    cap["name"] = storage::text_or(agent, "name", "");
    cap["status"] = storage::text_or(agent, "status", "");
    cap["period"] = figures.period;
    cap["limit_usd"] = figures.limit;
    cap["spent_usd"] = figures.spent;
    cap["period_started_at"] = instant_value(figures.started);
    add_forecast(cap, figures, now);
    caps.emplace_back(std::move(cap));
  }
  const CapFigures account{
      .period = storage::text_or(settings, "global_period", "monthly"),
      .limit = storage::amount_or(settings, "global_limit_usd", 0.0),
      .spent = storage::amount_or(settings, "global_spent_usd", 0.0),
      .started = start_member(settings, "global_period_started_at"),
  };
  if (std::isfinite(account.limit) && std::isfinite(account.spent) && account.limit > 0) {
    json::object cap;
    cap["kind"] = "account";
    cap["name"] = "Account-wide cap";
    cap["period"] = account.period;
    cap["limit_usd"] = account.limit;
    cap["spent_usd"] = account.spent;
    cap["period_started_at"] = instant_value(account.started);
    add_forecast(cap, account, now);
    caps.emplace_back(std::move(cap));
  }
  json::object answer;
  answer["now"] = format_instant(now);
  answer["caps"] = std::move(caps);
  return answer;
}

}  // namespace tallyrun::dashboard
